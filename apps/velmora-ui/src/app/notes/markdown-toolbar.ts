export type MarkdownAction = 'bold' | 'italic' | 'heading' | 'link' | 'list' | 'code' | 'quote';

export interface TextEdit {
  readonly text: string;
  readonly selectionStart: number;
  readonly selectionEnd: number;
}

interface ActionDef {
  readonly before: string;
  readonly after: string;
  readonly sample: string;
  readonly caret: number;
}

const ACTIONS: Record<MarkdownAction, ActionDef> = {
  bold: { before: '**', after: '**', sample: 'bold text', caret: 2 },
  italic: { before: '*', after: '*', sample: 'italic text', caret: 1 },
  heading: { before: '## ', after: '', sample: 'Heading', caret: 3 },
  link: { before: '', after: '', sample: '[link text](url)', caret: 1 },
  list: { before: '', after: '', sample: '- item', caret: 0 },
  code: { before: '`', after: '`', sample: 'code', caret: 1 },
  quote: { before: '> ', after: '', sample: 'Quote', caret: 2 },
};

/**
 * Inserts a toolbar action's markdown at the selection. With a selection the
 * selected text is wrapped (a link around it, a list on each of its lines)
 * and stays selected; without one a sample goes in and the caret moves on by
 * the action's offset.
 */
export function applyMarkdownAction(text: string, start: number, end: number, action: MarkdownAction): TextEdit {
  const act = ACTIONS[action];
  const selection = text.slice(start, end);
  let inner: string;
  if (selection === '') inner = act.sample;
  else if (action === 'link') inner = `[${selection}](url)`;
  else if (action === 'list') inner = selection.split('\n').map((line) => `- ${line}`).join('\n');
  else inner = selection;
  const inserted = act.before + inner + act.after;
  const next = text.slice(0, start) + inserted + text.slice(end);
  if (selection === '') {
    // Never past the inserted text: the heading, link and quote offsets would put it into the text after.
    const caret = Math.min(start + inserted.length, start + act.before.length + act.sample.length + act.caret);
    return { text: next, selectionStart: caret, selectionEnd: caret };
  }
  const from = start + act.before.length + (action === 'link' ? 1 : 0);
  const length = action === 'link' ? selection.length : inner.length;
  return { text: next, selectionStart: from, selectionEnd: from + length };
}

export interface ViewMode {
  readonly value: 'edit' | 'split' | 'preview';
  readonly label: string;
}

export const WIDE_WINDOW_PX = 768;

/** The view modes a window of `width` pixels offers. */
export function viewModes(width: number): readonly ViewMode[] {
  return width >= WIDE_WINDOW_PX
    ? [
        { value: 'edit', label: 'Editor only' },
        { value: 'split', label: 'Split view' },
        { value: 'preview', label: 'Preview only' },
      ]
    : [
        { value: 'edit', label: 'Editor' },
        { value: 'preview', label: 'Preview' },
      ];
}
