import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { FileBrowse } from '../pickers/file-browse';
import { UploadDropComponent } from '../pickers/file-picker-parts';
import { FileBrowsePaneComponent, PickerFrameComponent, PickerTab } from '../pickers/picker-frame';
import { formatFileSize } from '../shared/byte-format';
import { CoverArtThumbnailComponent } from './cover-art-thumbnail';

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
  imports: [PickerFrameComponent, FileBrowsePaneComponent, UploadDropComponent, CoverArtThumbnailComponent],
  template: `
    <pixel-picker-frame icon="image" heading="Select Cover Art" [tabs]="tabs" [active]="tab()" (selected)="select($any($event))" (cancelled)="ref.close(null)">
      <p lead class="lead"> Choose cover art for <strong>{{ data.title }}</strong></p>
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
          <pixel-file-browse-pane [browse]="browse" placeholder="Search image files..." empty="No image files found.">
            <ng-template let-f>
              <button type="button" (click)="ref.close(f.id)">
                <pixel-cover-art-thumbnail [fileId]="f.id" size="small" />
                <span>{{ f.name }}</span> <span class="muted">{{ size(f.size) }}</span>
              </button>
            </ng-template>
          </pixel-file-browse-pane>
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
    </pixel-picker-frame>
  `,
  styleUrl: '../pickers/picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CoverArtPickerDialogComponent {
  protected readonly data = inject<CoverPickerData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<string | null>>(DialogRef);
  protected readonly accept = IMAGE_ACCEPT;
  protected readonly subProjects = this.data.mode === 'project' ? (this.data.subProjects ?? []).filter((p) => !!p.coverFileId) : [];
  protected readonly tabs: readonly PickerTab<Tab>[] = [
    ...(this.data.artifacts.length ? [{ id: 'artifacts' as const, label: 'Artifacts' }] : []),
    { id: 'upload', label: 'Upload' },
    { id: 'browse', label: 'Browse' },
    ...(this.subProjects.length ? [{ id: 'sub-projects' as const, label: 'Sub-Projects' }] : []),
  ];
  protected readonly tab = signal<Tab>(this.data.artifacts.length ? 'artifacts' : 'upload');
  protected readonly browse = new FileBrowse(this.data.workspaceId, 'image/', [], 'Failed to load image files');
  protected readonly size = formatFileSize;

  protected select(tab: Tab): void {
    this.tab.set(tab);
    if (tab === 'browse') this.browse.loadIfEmpty();
  }

  protected async upload(file: File): Promise<void> {
    const id = await this.browse.upload(file, 'Image upload failed');
    if (id) this.ref.close(id);
  }
}
