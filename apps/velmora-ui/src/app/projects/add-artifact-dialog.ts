import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { FileBrowse, mimeIcon } from '../pickers/file-browse';
import { UploadDropComponent } from '../pickers/file-picker-parts';
import { FileBrowsePaneComponent, PickerFrameComponent, PickerTab } from '../pickers/picker-frame';
import { formatFileSize } from '../shared/byte-format';
import { PixelIcon } from '../shared/icon';

export interface AddArtifactData {
  readonly workspaceId: string;
  /** Reference ids already attached to the project. */
  readonly attached: readonly string[];
}

export interface AddArtifactResult {
  readonly referenceId: string;
  readonly label: string;
}

type Tab = 'browse' | 'upload';

/** Attaches a work-space file or a new upload to a project. Closes with {referenceId, label} or null. */
@Component({
  selector: 'velmora-add-artifact-dialog',
  imports: [PixelIcon, PickerFrameComponent, FileBrowsePaneComponent, UploadDropComponent, DatePipe],
  template: `
    <pixel-picker-frame icon="attach_file" heading="Add Artifact" [tabs]="tabs" [active]="tab()" (selected)="select($any($event))" (cancelled)="ref.close(null)">
      <p lead class="lead">Attach a file to this project</p>
      @if (tab() === 'browse') {
        <pixel-file-browse-pane [browse]="browse" placeholder="Search files..." empty="No files found." emptyHint="Try a different search or upload a new file.">
          <ng-template let-f>
            <button type="button" (click)="ref.close({ referenceId: f.id, label: f.name })">
              <pixel-icon [name]="icon(f.mimeType)" size="small" />
              <span>{{ f.name }}</span> <span class="muted">{{ size(f.size) }} · {{ f.createdAt | date: 'MMM d' }}</span>
            </button>
          </ng-template>
        </pixel-file-browse-pane>
      } @else {
        <pixel-upload-drop [browse]="browse" prompt="Click to upload a file" hint="Any file type supported" (picked)="upload($event)" />
      }
    </pixel-picker-frame>
  `,
  styleUrl: '../pickers/picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class AddArtifactDialogComponent {
  protected readonly data = inject<AddArtifactData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<AddArtifactResult | null>>(DialogRef);
  protected readonly tabs: readonly PickerTab<Tab>[] = [
    { id: 'browse', label: 'Browse' },
    { id: 'upload', label: 'Upload' },
  ];
  protected readonly tab = signal<Tab>('browse');
  protected readonly browse = new FileBrowse(this.data.workspaceId, undefined, this.data.attached, 'Failed to load files');
  protected readonly size = formatFileSize;
  protected readonly icon = mimeIcon;

  constructor() {
    void this.browse.load();
  }

  protected select(tab: Tab): void {
    this.tab.set(tab);
    if (tab === 'browse') this.browse.loadIfEmpty();
  }

  protected async upload(file: File): Promise<void> {
    const id = await this.browse.upload(file, 'File upload failed');
    if (id) this.ref.close({ referenceId: id, label: file.name });
  }
}
