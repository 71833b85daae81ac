import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { FileBrowse } from '../pickers/file-browse';
import { UploadDropComponent } from '../pickers/file-picker-parts';
import { FileBrowsePaneComponent, PickerFrameComponent, PickerTab } from '../pickers/picker-frame';
import { formatFileSize } from '../shared/byte-format';
import { PixelIcon } from '../shared/icon';
import { MasterArtifact, isAudioArtifact, masterArtifactIcon } from './master';

export interface StemSourceData {
  readonly masterTitle: string;
  readonly workspaceId: string;
  readonly artifacts: readonly MasterArtifact[];
}

type Tab = 'artifacts' | 'upload' | 'browse';

export const AUDIO_ACCEPT = 'audio/*,.wav,.mp3,.flac,.ogg,.m4a,.aac,.aiff';

/** Picks the source audio of a stem job (or a file to link): an audio artifact, an upload or a work-space file. Closes with the file id. */
@Component({
  selector: 'pixel-stem-source-dialog',
  imports: [PixelIcon, PickerFrameComponent, FileBrowsePaneComponent, UploadDropComponent, DatePipe],
  template: `
    <pixel-picker-frame icon="audio_file" heading="Select Source Audio" [tabs]="tabs" [active]="tab()" (selected)="select($any($event))" (cancelled)="ref.close(null)">
      <p lead class="lead"> Choose an audio source for stem separation of <strong>{{ data.masterTitle }}</strong></p>
      @switch (tab()) {
        @case ('artifacts') {
          @if (audio.length === 0) {
            <p>No audio artifacts on this master yet.</p>
            <p class="muted">Upload a file or browse your workspace.</p>
          } @else {
            <ul class="rows">
              @for (a of audio; track a.id) {
                <li>
                  <button type="button" (click)="ref.close(a.fileId)">
                    <pixel-icon [name]="icon(a.artifactType)" size="small" />
                    <span>{{ a.label || a.artifactType }}</span> <span class="muted">{{ a.artifactType }}</span>
                  </button>
                </li>
              }
            </ul>
          }
        }
        @case ('upload') {
          <pixel-upload-drop [browse]="browse" prompt="Click to upload an audio file" hint="WAV, MP3, FLAC, OGG, M4A, AAC, AIFF" [accept]="accept" (picked)="upload($event)" />
        }
        @case ('browse') {
          <pixel-file-browse-pane [browse]="browse" placeholder="Search audio files..." empty="No audio files found.">
            <ng-template let-f>
              <button type="button" (click)="ref.close(f.id)">
                <pixel-icon name="audio_file" size="small" />
                <span>{{ f.name }}</span> <span class="muted">{{ size(f.size) }} · {{ f.createdAt | date: 'MMM d' }}</span>
              </button>
            </ng-template>
          </pixel-file-browse-pane>
        }
      }
    </pixel-picker-frame>
  `,
  styleUrl: '../pickers/picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class StemSourceDialogComponent {
  protected readonly data = inject<StemSourceData>(DIALOG_DATA);
  protected readonly ref = inject<DialogRef<string | null>>(DialogRef);
  protected readonly accept = AUDIO_ACCEPT;
  protected readonly audio = this.data.artifacts.filter(isAudioArtifact);
  protected readonly tabs: readonly PickerTab<Tab>[] = [
    { id: 'artifacts', label: 'Artifacts' },
    { id: 'upload', label: 'Upload' },
    { id: 'browse', label: 'Browse' },
  ];
  protected readonly tab = signal<Tab>(this.audio.length ? 'artifacts' : 'upload');
  protected readonly browse = new FileBrowse(
    this.data.workspaceId,
    'audio/',
    this.data.artifacts.map((a) => a.fileId ?? '').filter(Boolean),
    'Failed to load files',
  );
  protected readonly size = formatFileSize;
  protected readonly icon = masterArtifactIcon;

  protected select(tab: Tab): void {
    this.tab.set(tab);
    if (tab === 'browse') this.browse.loadIfEmpty();
  }

  protected async upload(file: File): Promise<void> {
    const id = await this.browse.upload(file, 'File upload failed');
    if (id) this.ref.close(id);
  }
}
