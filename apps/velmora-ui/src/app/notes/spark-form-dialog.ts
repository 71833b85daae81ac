import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { FormControl, ReactiveFormsModule } from '@angular/forms';

import { PixelIcon } from '../shared/icon';
import { formatDuration } from '../spark-model/spark';
import { defaultSparkTitle } from './note-format';
import { RichTextEditorComponent } from './rich-text-editor';
import { CANCELLED_RESULT, SparkDialogData, SparkDialogResult } from './spark-dialog-data';
import { NoteRecording, buildSparkContent, buildSparkMetadata, existingRecording, initialDocument } from './spark-note';
import { NoteTitleFieldComponent } from './note-title-field';
import { TagFieldComponent } from './tag-field';
import { DocNode } from '../spark-model/veldoc';

/** The spark dialog: a rich-text note, a new voice note, or an edit of either. */
@Component({
  selector: 'pixel-spark-form-dialog',
  imports: [ReactiveFormsModule, PixelIcon, RichTextEditorComponent, TagFieldComponent, NoteTitleFieldComponent],
  templateUrl: './spark-form-dialog.html',
  styleUrl: './note-dialogs.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class SparkFormDialogComponent {
  private readonly ref = inject<DialogRef<SparkDialogResult>>(DialogRef);
  protected readonly data = inject<SparkDialogData>(DIALOG_DATA);

  protected readonly hasAudio = !!this.data.audio;
  protected readonly heading = this.data.mode === 'edit' ? 'Edit Spark' : this.hasAudio ? 'Save Voice Note' : 'Create Note';
  protected readonly title = signal(this.data.mode === 'edit' ? (this.data.title ?? '') : defaultSparkTitle(this.hasAudio));
  protected readonly tags = signal<readonly string[]>(this.data.metadata?.tags ?? []);
  protected readonly document = new FormControl<DocNode>(initialDocument(this.data.content), { nonNullable: true });
  protected readonly canSave = computed(() => this.title().trim() !== '');
  protected readonly duration = formatDuration(this.data.duration);
  protected readonly editor = {
    placeholder: this.hasAudio
      ? 'Add context or notes... Type / for commands'
      : 'Write your thoughts, ideas, or notes... Type / for commands',
    minHeight: this.hasAudio ? '100px' : '300px',
  };

  protected cancel(): void {
    this.ref.close(CANCELLED_RESULT);
  }

  protected save(): void {
    if (!this.canSave()) return;
    this.ref.close({
      title: this.title().trim(),
      content: buildSparkContent(this.document.value, this.recording()),
      metadata: buildSparkMetadata({
        metadata: this.data.metadata,
        tags: this.tags(),
        recording: this.hasAudio ? { duration: this.data.duration, mimeType: this.data.mimeType } : null,
      }),
      audio: this.data.audio ?? null,
      cancelled: false,
    });
  }

  /** A new voice note's recording (its id comes after the upload), or the edited spark's own. */
  private recording(): NoteRecording | null {
    if (this.data.audio) {
      return {
        recordingId: '',
        duration: this.data.duration ?? 0,
        mimeType: this.data.mimeType || 'audio/webm',
        fileSize: this.data.audio.size,
      };
    }
    return this.data.mode === 'edit' ? existingRecording(this.data.content) : null;
  }
}
