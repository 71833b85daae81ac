import { ChangeDetectionStrategy, Component, input } from '@angular/core';

import { PixelIcon } from '../shared/icon';

/** What a work-space screen shows while no work space is chosen; `hint` says what to do (a paragraph, when given). */
@Component({
  selector: 'velmora-no-workspace',
  imports: [PixelIcon],
  template: `
    <div class="empty">
      <pixel-icon name="workspaces" size="xlarge" />
      <h3>No workspace selected</h3>
      @if (hint()) {
        <p>{{ hint() }}</p>
      }
    </div>
  `,
  styleUrl: '../shared/screen.css',
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class NoWorkspaceComponent {
  readonly hint = input('');
}
