import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { FileBrowse, formatFileSize, mimeIcon } from '../pickers/file-browse';
import { FileSearchComponent, UploadDropComponent } from '../pickers/file-picker-parts';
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

/** Attaches a work-space file or a new upload to a project. Closes with {referenceId, label} or null. */
@Component({
  selector: 'velmora-add-artifact-dialog',
  imports: [PixelIcon, UploadDropComponent, FileSearchComponent, DatePipe],
  template: `
    <section class="vel-dialog" role="document">
      <h2><pixel-icon name="attach_file" size="small" /> Add Artifact </h2>
      <p class="lead">Attach a file to this project</p>
      <nav class="tabs" role="tablist">
        <button type="button" role="tab" [class.active]="tab() === 'browse'" (click)="select('browse')">Browse</button>
        <button type="button" role="tab" [class.active]="tab() === 'upload'" (click)="select('upload')">Upload</button>
      </nav>
      @if (tab() === 'browse') {
        <pixel-file-search [browse]="browse" placeholder="Search files..." />
        @if (browse.loading()) {
          <p class="muted">Loading files...</p>
        } @else if (browse.files().length === 0) {
          <p>No files found.</p>
          <p class="muted">Try a different search or upload a new file.</p>
        } @else {
          <ul class="rows">
            @for (f of browse.files(); track f.id) {
              <li>
                <button type="button" (click)="ref.close({ referenceId: f.id, label: f.name })">
                  <pixel-icon [name]="icon(f.mimeType)" size="small" />
                  <span>{{ f.name }}</span> <span class="muted">{{ size(f.size) }} · {{ f.createdAt | date: 'MMM d' }}</span>
                </button>
              </li>
            }
          </ul>
        }
      } @else {
        <pixel-upload-drop [browse]="browse" prompt="Click to upload a file" hint="Any file type supported" (picked)="upload($event)" />
      }
      <div class="vel-dialog-actions">
        <button type="button" (click)="ref.close(null)">Cancel</button>
      </div>
    </section>
  `,
  styleUrl: '../pickers/picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class AddArtifactDialogComponent {
  protected readonly data = inject<AddArtifactData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<AddArtifactResult | null>>(DialogRef);
  protected readonly tab = signal<'browse' | 'upload'>('browse');
  protected readonly browse = new FileBrowse(this.data.workspaceId, undefined, this.data.attached, 'Failed to load files');
  protected readonly size = formatFileSize;
  protected readonly icon = mimeIcon;

  constructor() {
    void this.browse.load();
  }

  protected select(tab: 'browse' | 'upload'): void {
    this.tab.set(tab);
    if (tab === 'browse' && this.browse.files().length === 0) void this.browse.load();
  }

  protected async upload(file: File): Promise<void> {
    const id = await this.browse.upload(file, 'File upload failed');
    if (id) this.ref.close({ referenceId: id, label: file.name });
  }
}
