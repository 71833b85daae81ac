import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { UploadEntry } from './upload-entry';
import { formatDialogBytes } from './upload-format';

export type DuplicateChoice = 'cancel' | 'existing' | 'copy';

export const DUPLICATE_DIALOG_WIDTH = '500px';

/** Asks what to do with a file whose content the work space already holds. */
@Component({
  selector: 'pixel-duplicate-file-dialog',
  imports: [PixelIcon],
  template: `
    <section class="vel-dialog" role="document">
      <h2><pixel-icon name="warning" size="small" color="var(--color-warning-500)" /> Duplicate File Detected </h2>
      <p>
        A file with the same content already exists in this workspace: <strong>{{ entry.file.name }}</strong> ({{
          size
        }})
      </p>
      @if (entry.duplicateFileInfo; as existing) {
        <div class="existing">
          <h3>Existing File Details:</h3>
          <p><span>Name:</span> {{ existing.name }}</p>
          @if (uploaded) {
            <p><span>Uploaded:</span> {{ uploaded }}</p>
          }
          @if (existing.path) {
            <p><span>Location:</span> {{ existing.path }}</p>
          }
        </div>
      }
      <p>What would you like to do?</p>
      <div class="vel-dialog-actions">
        <button type="button" (click)="close('cancel')">Cancel</button>
        <button type="button" (click)="close('existing')"> Use Existing File </button>
        <button type="button" class="primary" (click)="close('copy')"> Upload Copy </button>
      </div>
    </section>
  `,
  styles: `
    h2 {
      display: flex;
      align-items: center;
      gap: 8px;
      margin: 0 0 12px;
      font-size: 17px;
    }
    h3 {
      margin: 0 0 6px;
      font-size: 13px;
    }
    .existing {
      padding: 10px 12px;
      border-radius: 8px;
      background: rgba(255, 255, 255, 0.04);
    }
    .existing p {
      margin: 2px 0;
    }
    .existing span {
      color: var(--text-muted);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class DuplicateFileDialogComponent {
  private readonly ref = inject<DialogRef<DuplicateChoice>>(DialogRef);
  protected readonly entry = inject<UploadEntry>(DIALOG_DATA);
  protected readonly size = formatDialogBytes(this.entry.file.size);
  protected readonly uploaded = localDateTime(this.entry.duplicateFileInfo?.createdAt);

  protected close(choice: DuplicateChoice): void {
    this.ref.close(choice);
  }
}

function localDateTime(iso: string | undefined): string | null {
  if (!iso) return null;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : `${d.toLocaleDateString()} ${d.toLocaleTimeString()}`;
}
