import {
  ChangeDetectionStrategy,
  Component,
  ElementRef,
  OnDestroy,
  afterNextRender,
  forwardRef,
  input,
  output,
  signal,
  viewChild,
} from '@angular/core';
import { ControlValueAccessor, NG_VALUE_ACCESSOR } from '@angular/forms';
import { Editor, Extension, Range } from '@tiptap/core';
import { CodeBlockLowlight } from '@tiptap/extension-code-block-lowlight';
import { TaskItem, TaskList } from '@tiptap/extension-list';
import { Placeholder } from '@tiptap/extensions';
import StarterKit from '@tiptap/starter-kit';
import Suggestion, { SuggestionKeyDownProps, SuggestionProps } from '@tiptap/suggestion';
import { common, createLowlight } from 'lowlight';

import { CommandPaletteComponent } from './command-palette';
import { PaletteSelection, SlashCommand, filterCommands, runSlashCommand, slashAllowed } from './slash-commands';
import { DocNode, emptyDocument } from '../spark-model/veldoc';

const lowlight = createLowlight(common);

interface PaletteState {
  readonly commands: readonly SlashCommand[];
  readonly top: number;
  readonly left: number;
  readonly range: Range;
}

/**
 * A rich-text editor as a form control holding a document: headings 1 to 3,
 * marks, lists, task lists, quotes, rules, highlighted code, links that do
 * not open on click, and slash commands. Every edit emits the whole document.
 */
@Component({
  selector: 'pixel-rich-text-editor',
  imports: [CommandPaletteComponent],
  template: `
    <div
      #host
      class="editor"
      [style.min-height]="minHeight()"
      [style.max-height]="maxHeight()"
    ></div>
    @if (palette(); as p) {
      <pixel-command-palette
        [commands]="p.commands"
        [highlighted]="highlighted()"
        [top]="p.top"
        [left]="p.left"
        (hover)="highlight($event)"
        (choose)="choose($event)"
      />
    }
  `,
  styleUrl: './rich-text-editor.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
  providers: [{ provide: NG_VALUE_ACCESSOR, useExisting: forwardRef(() => RichTextEditorComponent), multi: true }],
})
export class RichTextEditorComponent implements ControlValueAccessor, OnDestroy {
  readonly placeholder = input('Type / for commands...');
  readonly editable = input(true);
  readonly minHeight = input('100px');
  readonly maxHeight = input('500px');
  readonly contentChange = output<DocNode>();
  readonly editorFocus = output<void>();
  readonly editorBlur = output<void>();

  protected readonly palette = signal<PaletteState | null>(null);
  protected readonly highlighted = signal(0);

  private readonly host = viewChild.required<ElementRef<HTMLElement>>('host');
  private editor: Editor | null = null;
  private pending: DocNode = emptyDocument();
  private disabled = false;
  private readonly selection = new PaletteSelection();
  private onChange: (doc: DocNode) => void = () => undefined;
  private onTouched: () => void = () => undefined;

  constructor() {
    afterNextRender(() => this.create());
  }

  /** The editor, once made (for tests and for the dialogs' focus). */
  get instance(): Editor | null {
    return this.editor;
  }

  writeValue(doc: DocNode | null): void {
    this.pending = doc ?? emptyDocument();
    this.editor?.commands.setContent(this.pending as never, { emitUpdate: false });
  }

  registerOnChange(fn: (doc: DocNode) => void): void {
    this.onChange = fn;
  }

  registerOnTouched(fn: () => void): void {
    this.onTouched = fn;
  }

  setDisabledState(disabled: boolean): void {
    this.disabled = disabled;
    this.editor?.setEditable(this.editable() && !disabled);
  }

  ngOnDestroy(): void {
    this.editor?.destroy();
    this.editor = null;
  }

  protected highlight(index: number): void {
    this.selection.index = index;
    this.highlighted.set(index);
  }

  protected choose(command: SlashCommand): void {
    const p = this.palette();
    if (!p || !this.editor) return;
    this.palette.set(null);
    runSlashCommand(this.editor, p.range, command);
  }

  private create(): void {
    const component = this;
    const slash = Extension.create({
      name: 'slashCommands',
      addProseMirrorPlugins() {
        return [
          Suggestion<SlashCommand, SlashCommand>({
            editor: this.editor,
            char: '/',
            allowedPrefixes: null,
            allow: ({ state, range }) => {
              const $from = state.doc.resolve(range.from);
              return slashAllowed(state.doc.textBetween($from.start(), range.from, '\n', '\n'));
            },
            items: ({ query }) => filterCommands(query),
            command: ({ editor, range, props }) => runSlashCommand(editor, range, props),
            render: () => ({
              onStart: (props) => component.showPalette(props, true),
              onUpdate: (props) => component.showPalette(props, false),
              onKeyDown: (props) => component.paletteKey(props),
              onExit: () => component.palette.set(null),
            }),
          }),
        ];
      },
    });

    this.editor = new Editor({
      element: this.host().nativeElement,
      editable: this.editable() && !this.disabled,
      content: this.pending as never,
      extensions: [
        StarterKit.configure({
          heading: { levels: [1, 2, 3] },
          codeBlock: false,
          link: { openOnClick: false, HTMLAttributes: { class: 'link' } },
          underline: false,
        }),
        CodeBlockLowlight.configure({ lowlight, HTMLAttributes: { class: 'hljs' } }),
        TaskList,
        TaskItem.configure({ nested: true }),
        Placeholder.configure({ placeholder: () => this.placeholder() }),
        slash,
      ],
      editorProps: { attributes: { spellcheck: 'true', class: 'content' } },
      onUpdate: ({ editor }) => {
        const doc = editor.getJSON() as DocNode;
        this.onChange(doc);
        this.contentChange.emit(doc);
      },
      onFocus: () => this.editorFocus.emit(),
      onBlur: () => {
        this.onTouched();
        this.editorBlur.emit();
      },
    });
  }

  private showPalette(props: SuggestionProps<SlashCommand, SlashCommand>, fresh: boolean): void {
    const rect = props.clientRect?.();
    const commands = props.items;
    if (fresh) this.selection.reset(commands.length);
    else this.selection.setCount(commands.length);
    this.highlighted.set(this.selection.index);
    this.palette.set({ commands, range: props.range, top: (rect?.bottom ?? 0) + 8, left: rect?.left ?? 0 });
  }

  private paletteKey({ event }: SuggestionKeyDownProps): boolean {
    const p = this.palette();
    if (!p) return false;
    switch (event.key) {
      case 'ArrowUp':
        this.selection.up();
        break;
      case 'ArrowDown':
        this.selection.down();
        break;
      case 'Enter': {
        const command = p.commands[this.selection.index];
        if (command) this.choose(command);
        return true;
      }
      case 'Escape':
        this.palette.set(null);
        return true;
      default:
        return false;
    }
    this.highlighted.set(this.selection.index);
    return true;
  }
}

