import { MarkdownAction, applyMarkdownAction, viewModes } from './markdown-toolbar';
import { addTag, defaultSparkTitle, defaultTextNoteTitle, wordCount } from './note-format';

describe('markdown toolbar', () => {
  // "ab|cd" marks a caret; "ab[cd]" a selection.
  it.each<[string, MarkdownAction, string, string, number, number]>([
    ['no selection: bold', 'bold', 'ab', 'ab**bold text**', 15, 15],
    ['no selection: italic', 'italic', 'ab', 'ab*italic text*', 15, 15],
    ['no selection: heading (caret at the end, not in the text after)', 'heading', 'ab', 'ab## Heading', 12, 12],
    ['no selection: link (caret at the end)', 'link', 'ab', 'ab[link text](url)', 18, 18],
    ['no selection: list', 'list', 'ab', 'ab- item', 8, 8],
    ['no selection: code', 'code', 'ab', 'ab`code`', 8, 8],
    ['no selection: quote (caret at the end)', 'quote', 'ab', 'ab> Quote', 9, 9],
  ])('%s', (_, action, before, after, start, end) => {
    const edit = applyMarkdownAction(before + 'XY', 2, 2, action);
    expect(edit.text).toBe(after + 'XY');
    expect([edit.selectionStart, edit.selectionEnd]).toEqual([start, end]);
  });

  it.each<[MarkdownAction, string, string]>([
    ['bold', 'x **word** y', 'word'],
    ['italic', 'x *word* y', 'word'],
    ['heading', 'x ## word y', 'word'],
    ['code', 'x `word` y', 'word'],
    ['quote', 'x > word y', 'word'],
    ['link', 'x [word](url) y', 'word'],
  ])('selection: %s wraps it and keeps it selected', (action, text, selected) => {
    const edit = applyMarkdownAction('x word y', 2, 6, action);
    expect(edit.text).toBe(text);
    expect(edit.text.slice(edit.selectionStart, edit.selectionEnd)).toBe(selected);
  });

  it('selection: a list prefixes every selected line', () => {
    const edit = applyMarkdownAction('one\ntwo\nthree', 0, 7, 'list');
    expect(edit.text).toBe('- one\n- two\nthree');
    expect(edit.text.slice(edit.selectionStart, edit.selectionEnd)).toBe('- one\n- two');
  });

  it.each([
    [1024, ['Editor only', 'Split view', 'Preview only']],
    [768, ['Editor only', 'Split view', 'Preview only']],
    [767, ['Editor', 'Preview']],
  ])('a window %i px wide offers %j', (width, labels) => {
    expect(viewModes(width).map((m) => m.label)).toEqual(labels);
  });
});

describe('note fields', () => {
  it('default titles in US English', () => {
    const at = new Date(2026, 2, 5, 15, 7);
    expect([defaultSparkTitle(true, at), defaultSparkTitle(false, at), defaultTextNoteTitle(at)]).toEqual([
      'Voice note · Mar 5, 3:07 PM',
      'Note · Mar 5, 3:07 PM',
      'Note - Mar 5, 3:07 PM',
    ]);
  });

  it.each([
    [['a'], ' b ', ['a', 'b']],
    [['a'], 'a', ['a']],
    [['a'], '   ', ['a']],
  ])('tags %j + %j → %j', (tags, typed, next) => {
    expect(addTag(tags, typed)).toEqual(next);
  });

  it.each([
    ['', 0],
    ['   ', 0],
    [' one  two\nthree ', 3],
  ])('%j has %i words', (text, words) => {
    expect(wordCount(text)).toBe(words);
  });
});
