import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { UpdateService } from './update-service';

/** The update notice at the bottom right; hidden while no update cycle runs. */
@Component({
  selector: 'vel-update-toast',
  template: `
    @if (updates.phase() !== 'idle') {
      <div class="update-toast" role="status">{{ updates.phase() }}</div>
    }
  `,
  styles: `
    .update-toast {
      position: fixed;
      right: 16px;
      bottom: 16px;
      z-index: 9000;
      padding: 10px 14px;
      border-radius: 8px;
      background: #111827;
      color: #e5e7eb;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelUpdateToast {
  protected readonly updates = inject(UpdateService);
}
