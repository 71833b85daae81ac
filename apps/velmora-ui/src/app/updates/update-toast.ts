import { Dialog } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';

import { UPDATE_DIALOG_PANEL, UPDATE_DIALOG_WIDTH, VelUpdateDialog } from './update-dialog';
import { UpdateInfo, UpdateService } from './update-service';

/**
 * The update notice at the bottom right of the window: hidden while no update
 * cycle runs, and after the user closed it (until the application restarts;
 * "Download" and "Retry" bring it back).
 */
@Component({
  selector: 'vel-update-toast',
  template: `
    @if (visible()) {
      <div class="update-toast" role="status" [class.error]="updates.phase() === 'error'">
        @switch (updates.phase()) {
          @case ('checking') {
            <span class="spinner" aria-hidden="true"></span>
            <span class="title">Checking for updates...</span>
          }
          @case ('update-available') {
            <span class="emoji" aria-hidden="true">🎉</span>
            <div class="text">
              <span class="title">Update available</span>
              <span class="detail">v{{ updates.updateInfo()?.version }}</span>
            </div>
            <button type="button" class="action" (click)="download()">Download</button>
          }
          @case ('downloading') {
            <div class="text">
              <span class="title">Downloading update...</span>
              <span class="detail">{{ updates.progress().percent }}%</span>
              <div class="bar"><div class="fill" [style.width.%]="updates.progress().percent"></div></div>
            </div>
          }
          @case ('ready-to-install') {
            <span class="emoji" aria-hidden="true">✅</span>
            <div class="text">
              <span class="title">Update ready</span>
              <span class="detail">v{{ updates.updateInfo()?.version }}</span>
            </div>
            <button type="button" class="action" (click)="openDialog()">Install &amp; Restart</button>
          }
          @case ('installing') {
            <span class="spinner" aria-hidden="true"></span>
            <span class="title">Installing update...</span>
          }
          @case ('error') {
            <span class="emoji" aria-hidden="true">⚠️</span>
            <div class="text">
              <span class="title">Update failed</span>
              <span class="detail">{{ updates.error() }}</span>
            </div>
            <button type="button" class="action" (click)="retry()">Retry</button>
          }
        }
        <button type="button" class="dismiss" title="Dismiss" aria-label="Dismiss" (click)="dismiss()">×</button>
      </div>
    }
  `,
  styles: `
    .update-toast {
      position: fixed;
      right: 16px;
      bottom: 16px;
      z-index: 9000;
      display: flex;
      align-items: center;
      gap: 10px;
      min-width: 260px;
      max-width: 380px;
      padding: 10px 12px;
      border-radius: 10px;
      background: #111827;
      border: 1px solid rgba(255, 255, 255, 0.1);
      color: #e5e7eb;
      box-shadow: 0 8px 24px rgba(0, 0, 0, 0.35);
    }
    .update-toast.error {
      border-color: rgba(245, 158, 11, 0.5);
    }
    .text {
      display: flex;
      flex-direction: column;
      gap: 2px;
      flex: 1;
      min-width: 0;
    }
    .title {
      font-weight: 600;
    }
    .detail {
      color: var(--text-muted);
      font-size: 12px;
      overflow-wrap: anywhere;
    }
    .bar {
      height: 4px;
      margin-top: 4px;
      border-radius: 2px;
      background: rgba(255, 255, 255, 0.1);
      overflow: hidden;
    }
    .fill {
      height: 100%;
      background: var(--color-primary-500);
    }
    .emoji {
      font-size: 18px;
    }
    .action {
      padding: 6px 10px;
      border: 0;
      border-radius: 6px;
      background: var(--color-primary-600);
      color: #041014;
      font-weight: 600;
      cursor: pointer;
      white-space: nowrap;
    }
    .dismiss {
      border: 0;
      background: transparent;
      color: var(--text-muted);
      font-size: 18px;
      cursor: pointer;
    }
    .spinner {
      width: 14px;
      height: 14px;
      border: 2px solid rgba(255, 255, 255, 0.2);
      border-top-color: var(--color-primary-500);
      border-radius: 50%;
      animation: vel-update-spin 0.8s linear infinite;
    }
    @keyframes vel-update-spin {
      to {
        transform: rotate(360deg);
      }
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelUpdateToast {
  protected readonly updates = inject(UpdateService);
  private readonly dialog = inject(Dialog);
  private readonly dismissed = signal(false);

  protected readonly visible = computed(() => this.updates.phase() !== 'idle' && !this.dismissed());

  protected dismiss(): void {
    this.dismissed.set(true);
  }

  protected download(): void {
    this.dismissed.set(false);
    void this.updates.downloadUpdate();
  }

  protected retry(): void {
    this.dismissed.set(false);
    void this.updates.checkForUpdates();
  }

  protected openDialog(): void {
    const info = this.updates.updateInfo();
    if (!info) return;
    this.dialog.open<void, UpdateInfo>(VelUpdateDialog, {
      width: UPDATE_DIALOG_WIDTH,
      panelClass: UPDATE_DIALOG_PANEL,
      data: info,
      ariaLabel: 'Update Available',
    });
  }
}
