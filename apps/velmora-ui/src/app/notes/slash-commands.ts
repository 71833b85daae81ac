import type { Editor, Range } from '@tiptap/core';

export interface SlashCommand {
  readonly title: string;
  readonly description: string;
  readonly icon: string;
  readonly aliases: readonly string[];
  /** Applies the command to the current block (the typed "/" and filter are already gone). */
  readonly run: (editor: Editor) => void;
}

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  { title: 'Heading 1', description: 'Large section heading', icon: 'title', aliases: ['h1', 'heading1'], run: (e) => e.chain().focus().setNode('heading', { level: 1 }).run() },
  { title: 'Heading 2', description: 'Medium section heading', icon: 'title', aliases: ['h2', 'heading2'], run: (e) => e.chain().focus().setNode('heading', { level: 2 }).run() },
  { title: 'Heading 3', description: 'Small section heading', icon: 'title', aliases: ['h3', 'heading3'], run: (e) => e.chain().focus().setNode('heading', { level: 3 }).run() },
  { title: 'Paragraph', description: 'Plain text paragraph', icon: 'format_align_left', aliases: ['p', 'paragraph'], run: (e) => e.chain().focus().setNode('paragraph').run() },
  { title: 'Bullet List', description: 'Create a bullet list', icon: 'format_list_bulleted', aliases: ['ul', 'bulletlist', 'unordered'], run: (e) => e.chain().focus().toggleBulletList().run() },
  { title: 'Numbered List', description: 'Create a numbered list', icon: 'format_list_numbered', aliases: ['ol', 'numberedlist', 'ordered'], run: (e) => e.chain().focus().toggleOrderedList().run() },
  { title: 'Task List', description: 'Create a task list with checkboxes', icon: 'check_box', aliases: ['todo', 'checklist', 'tasks'], run: (e) => e.chain().focus().toggleTaskList().run() },
  { title: 'Quote', description: 'Create a blockquote', icon: 'format_quote', aliases: ['blockquote', 'citation'], run: (e) => e.chain().focus().toggleBlockquote().run() },
  { title: 'Code Block', description: 'Create a code block', icon: 'code', aliases: ['codeblock', 'pre'], run: (e) => e.chain().focus().toggleCodeBlock().run() },
  { title: 'Divider', description: 'Insert a horizontal rule', icon: 'horizontal_rule', aliases: ['hr', 'line', 'separator'], run: (e) => e.chain().focus().setHorizontalRule().run() },
];

/** The commands whose title, description or an alias contains `filter`, ignoring case. */
export function filterCommands(filter: string, commands: readonly SlashCommand[] = SLASH_COMMANDS): SlashCommand[] {
  const f = filter.toLowerCase();
  return commands.filter(
    (c) => c.title.toLowerCase().includes(f) || c.description.toLowerCase().includes(f) || c.aliases.some((a) => a.includes(f)),
  );
}

/** "/" opens the palette only at the start of a block, after blanks, or after white space. */
export function slashAllowed(textBefore: string): boolean {
  return textBefore.trim() === '' || /\s$/.test(textBefore);
}

/** Removes the typed "/" and filter, then runs the command. */
export function runSlashCommand(editor: Editor, range: Range, command: SlashCommand): void {
  editor.chain().focus().deleteRange(range).run();
  command.run(editor);
}

/**
 * The highlighted row of the palette: starts at the first, Arrow keys move
 * it and wrap around, and a shorter list moves it to its last row.
 */
export class PaletteSelection {
  private count = 0;
  index = 0;

  setCount(count: number): void {
    this.count = count;
    if (this.index >= count) this.index = Math.max(0, count - 1);
  }

  reset(count: number): void {
    this.count = count;
    this.index = 0;
  }

  up(): void {
    if (this.count > 0) this.index = (this.index - 1 + this.count) % this.count;
  }

  down(): void {
    if (this.count > 0) this.index = (this.index + 1) % this.count;
  }
}
