import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { CoverArtThumbnailComponent } from './cover-art-thumbnail';
import { FileBrowse, formatFileSize } from '../pickers/file-browse';
import { FileSearchComponent, UploadDropComponent } from '../pickers/file-picker-parts';

export interface CoverChoice {
  readonly fileId: string;
  readonly label: string;
  readonly type: string;
}

export interface CoverPickerData {
  readonly mode: 'project' | 'master';
  readonly title: string;
  readonly workspaceId: string;
  readonly artifacts: readonly CoverChoice[];
  readonly subProjects?: readonly { readonly id: string; readonly title: string; readonly coverFileId?: string | null }[];
}

type Tab = 'artifacts' | 'upload' | 'browse' | 'sub-projects';

export const IMAGE_ACCEPT = 'image/*,.jpg,.jpeg,.png,.gif,.webp,.avif,.svg';

/** Picks a cover image: from the artifacts, a new upload, the work space's images or a sub-project's cover. Closes with the file id. */
@Component({
  selector: 'pixel-cover-art-picker-dialog',
  imports: [PixelIcon, UploadDropComponent, FileSearchComponent, CoverArtThumbnailComponent],
  template: `
    <section class="vel-dialog" role="document">
      <h2><pixel-icon name="image" size="small" /> Select Cover Art </h2>
      <p class="lead"> Choose cover art for <strong>{{ data.title }}</strong></p>
      <nav class="tabs" role="tablist">
        @if (data.artifacts.length) {
          <button type="button" role="tab" [class.active]="tab() === 'artifacts'" (click)="select('artifacts')">Artifacts</button>
        }
        <button type="button" role="tab" [class.active]="tab() === 'upload'" (click)="select('upload')">Upload</button>
        <button type="button" role="tab" [class.active]="tab() === 'browse'" (click)="select('browse')">Browse</button>
        @if (subProjects.length) {
          <button type="button" role="tab" [class.active]="tab() === 'sub-projects'" (click)="select('sub-projects')">Sub-Projects</button>
        }
      </nav>
      @switch (tab()) {
        @case ('artifacts') {
          <ul class="rows">
            @for (a of data.artifacts; track a.fileId) {
              <li>
                <button type="button" (click)="ref.close(a.fileId)">
                  <pixel-cover-art-thumbnail [fileId]="a.fileId" size="small" />
                  <span>{{ a.label }}</span> <span class="muted">{{ a.type }}</span>
                </button>
              </li>
            }
          </ul>
        }
        @case ('upload') {
          <pixel-upload-drop [browse]="browse" prompt="Click to upload an image" hint="JPG, PNG, GIF, WebP, AVIF, SVG" [accept]="accept" (picked)="upload($event)" />
        }
        @case ('browse') {
          <pixel-file-search [browse]="browse" placeholder="Search image files..." />
          @if (browse.loading()) {
            <p class="muted">Loading files...</p>
          } @else if (browse.files().length === 0) {
            <p>No image files found.</p>
            <p class="muted">Try a different search or upload a file.</p>
          } @else {
            <ul class="rows">
              @for (f of browse.files(); track f.id) {
                <li>
                  <button type="button" (click)="ref.close(f.id)">
                    <pixel-cover-art-thumbnail [fileId]="f.id" size="small" />
                    <span>{{ f.name }}</span> <span class="muted">{{ size(f.size) }}</span>
                  </button>
                </li>
              }
            </ul>
          }
        }
        @case ('sub-projects') {
          <p class="muted">Sub-project cover art</p>
          <ul class="rows">
            @for (p of subProjects; track p.id) {
              <li>
                <button type="button" (click)="ref.close(p.coverFileId)">
                  <pixel-cover-art-thumbnail [fileId]="p.coverFileId" size="small" fallbackIcon="folder" />
                  <span>{{ p.title }}</span>
                </button>
              </li>
            }
          </ul>
        }
      }
      <div class="vel-dialog-actions">
        <button type="button" (click)="ref.close(null)">Cancel</button>
      </div>
    </section>
  `,
  styleUrl: '../pickers/picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CoverArtPickerDialogComponent {
  protected readonly data = inject<CoverPickerData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<string | null>>(DialogRef);
  protected readonly accept = IMAGE_ACCEPT;
  protected readonly subProjects = this.data.mode === 'project' ? (this.data.subProjects ?? []).filter((p) => !!p.coverFileId) : [];
  protected readonly tab = signal<Tab>(this.data.artifacts.length ? 'artifacts' : 'upload');
  protected readonly browse = new FileBrowse(this.data.workspaceId, 'image/', [], 'Failed to load image files');
  protected readonly size = formatFileSize;

  protected select(tab: Tab): void {
    this.tab.set(tab);
    if (tab === 'browse' && this.browse.files().length === 0) void this.browse.load();
  }

  protected async upload(file: File): Promise<void> {
    const id = await this.browse.upload(file, 'Image upload failed');
    if (id) this.ref.close(id);
  }
}
