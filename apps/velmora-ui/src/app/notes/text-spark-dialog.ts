import { DIALOG_DATA, DialogRef } from '@angular/cdk/dialog';
import { ChangeDetectionStrategy, Component, ElementRef, computed, inject, signal, viewChild } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { SparkContent } from '../spark-model/spark';
import { MarkdownViewComponent } from './markdown-view';
import { MarkdownAction, applyMarkdownAction, viewModes } from './markdown-toolbar';
import { defaultTextNoteTitle, wordCount } from './note-format';
import { CANCELLED_RESULT, SparkDialogData, SparkDialogResult } from './spark-dialog-data';
import { buildSparkMetadata } from './spark-note';
import { NoteTitleFieldComponent } from './note-title-field';
import { TagFieldComponent } from './tag-field';

type ViewMode = 'edit' | 'split' | 'preview';

/** The initial text of the note dialog by content kind. */
export function initialNoteText(content: SparkContent | null | undefined): string {
  if (content?.type === 'markdown') return content.text ?? '';
  if (content?.type === 'mixed' || content?.type === 'veldoc') return content.markdown || content.text || '';
  return '';
}

interface ToolbarButton {
  readonly action: MarkdownAction;
  readonly icon: string;
  readonly title: string;
  readonly dividerBefore?: boolean;
}

const TOOLBAR: readonly ToolbarButton[] = [
  { action: 'bold', icon: 'format_bold', title: 'Bold (Ctrl+B)' },
  { action: 'italic', icon: 'format_italic', title: 'Italic (Ctrl+I)' },
  { action: 'heading', icon: 'title', title: 'Heading' },
  { action: 'link', icon: 'link', title: 'Link', dividerBefore: true },
  { action: 'list', icon: 'format_list_bulleted', title: 'Bullet list' },
  { action: 'code', icon: 'code', title: 'Code' },
  { action: 'quote', icon: 'format_quote', title: 'Quote' },
];

/** The toolbar's keyboard shortcuts in the text: Ctrl (or Command) with the key. */
const SHORTCUTS: Readonly<Record<string, MarkdownAction>> = { b: 'bold', i: 'italic' };

/** The markdown note dialog: a text area with a toolbar and a live preview. */
@Component({
  selector: 'pixel-text-spark-dialog',
  imports: [PixelIcon, MarkdownViewComponent, TagFieldComponent, NoteTitleFieldComponent],
  templateUrl: './text-spark-dialog.html',
  styleUrl: './note-dialogs.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { '(window:resize)': 'measure()' },
})
export class TextSparkDialogComponent {
  private readonly ref = inject<DialogRef<SparkDialogResult>>(DialogRef);
  private readonly data = inject<SparkDialogData>(DIALOG_DATA);
  private readonly area = viewChild.required<ElementRef<HTMLTextAreaElement>>('area');

  protected readonly heading = this.data.mode === 'edit' ? 'Edit Note' : 'New Note';
  protected readonly saveLabel = this.data.mode === 'edit' ? ' Update ' : ' Create ';
  protected readonly title = signal(this.data.mode === 'edit' ? (this.data.title ?? '') : defaultTextNoteTitle());
  protected readonly text = signal(initialNoteText(this.data.content));
  protected readonly tags = signal<readonly string[]>(this.data.metadata?.tags ?? []);
  protected readonly width = signal(window.innerWidth);
  protected readonly chosenMode = signal<ViewMode>('split');
  protected readonly modes = computed(() => viewModes(this.width()));
  /** A split view needs a wide window; a narrow one shows the editor instead. */
  protected readonly mode = computed<ViewMode>(() =>
    this.chosenMode() === 'split' && !this.modes().some((m) => m.value === 'split') ? 'edit' : this.chosenMode(),
  );
  protected readonly canSave = computed(() => this.title().trim() !== '' && this.text().trim() !== '');
  protected readonly words = computed(() => wordCount(this.text()));
  protected readonly toolbar = TOOLBAR;

  protected measure(): void {
    this.width.set(window.innerWidth);
  }

  protected shortcut(event: KeyboardEvent): void {
    const action = SHORTCUTS[event.key.toLowerCase()];
    if (!action || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    event.preventDefault();
    this.apply(action);
  }

  protected apply(action: MarkdownAction): void {
    const area = this.area().nativeElement;
    const edit = applyMarkdownAction(this.text(), area.selectionStart, area.selectionEnd, action);
    this.text.set(edit.text);
    area.value = edit.text;
    area.focus();
    area.setSelectionRange(edit.selectionStart, edit.selectionEnd);
  }

  protected cancel(): void {
    this.ref.close(CANCELLED_RESULT);
  }

  protected save(): void {
    if (!this.canSave()) return;
    const text = this.text().trim();
    this.ref.close({
      title: this.title().trim(),
      content: text ? { type: 'markdown', text } : null,
      metadata: buildSparkMetadata({ metadata: this.data.metadata, tags: this.tags() }),
      cancelled: false,
    });
  }
}
