import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { ToastService, toastIcon } from './toast-service';

@Component({
  selector: 'pixel-toast-container',
  imports: [PixelIcon],
  template: `
    <div class="toast-container">
      @for (toast of toasts.toasts(); track toast.id) {
        <div class="toast" [class]="'toast toast-' + toast.type" role="alert">
          <pixel-icon [name]="icon(toast.type)" size="small" />
          <span class="message">{{ toast.message }}</span>
          <button type="button" class="close" aria-label="Close" title="Close" (click)="toasts.dismiss(toast.id)">
            <pixel-icon name="close" size="small" />
          </button>
        </div>
      }
    </div>
  `,
  styles: `
    .toast-container {
      position: fixed;
      top: 1rem;
      right: 1rem;
      max-width: 400px;
      z-index: 10000;
      display: flex;
      flex-direction: column;
      gap: 8px;
      pointer-events: none;
    }
    .toast {
      pointer-events: auto;
      display: flex;
      align-items: center;
      gap: 10px;
      padding: 10px 12px;
      border-radius: 8px;
      background: #1f2937;
      color: #f9fafb;
      box-shadow: 0 6px 20px rgba(0, 0, 0, 0.4);
      border-left: 4px solid #60a5fa;
    }
    .toast-success {
      border-left-color: #22c55e;
    }
    .toast-error {
      border-left-color: #ef4444;
    }
    .toast-warning {
      border-left-color: #f59e0b;
    }
    .message {
      flex: 1;
    }
    .close {
      background: none;
      border: none;
      color: inherit;
      cursor: pointer;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelToastContainer {
  protected readonly toasts = inject(ToastService);

  protected icon(type: string): string {
    return toastIcon(type);
  }
}
