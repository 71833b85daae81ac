import { PaletteSelection, SLASH_COMMANDS, filterCommands, slashAllowed } from './slash-commands';

describe('slash commands', () => {
  it('the table in order', () => {
    expect(SLASH_COMMANDS.map((c) => [c.title, c.description, c.icon, c.aliases])).toEqual([
      ['Heading 1', 'Large section heading', 'title', ['h1', 'heading1']],
      ['Heading 2', 'Medium section heading', 'title', ['h2', 'heading2']],
      ['Heading 3', 'Small section heading', 'title', ['h3', 'heading3']],
      ['Paragraph', 'Plain text paragraph', 'format_align_left', ['p', 'paragraph']],
      ['Bullet List', 'Create a bullet list', 'format_list_bulleted', ['ul', 'bulletlist', 'unordered']],
      ['Numbered List', 'Create a numbered list', 'format_list_numbered', ['ol', 'numberedlist', 'ordered']],
      ['Task List', 'Create a task list with checkboxes', 'check_box', ['todo', 'checklist', 'tasks']],
      ['Quote', 'Create a blockquote', 'format_quote', ['blockquote', 'citation']],
      ['Code Block', 'Create a code block', 'code', ['codeblock', 'pre']],
      ['Divider', 'Insert a horizontal rule', 'horizontal_rule', ['hr', 'line', 'separator']],
    ]);
  });

  it.each([
    ['', 10],
    ['quo', ['Quote']],
    ['QUO', ['Quote']],
    ['h2', ['Heading 2']],
    ['todo', ['Task List']],
    ['rule', ['Divider']],
    ['list', ['Bullet List', 'Numbered List', 'Task List']],
    ['zzz', []],
  ])('filter %j', (filter, expected) => {
    const titles = filterCommands(filter).map((c) => c.title);
    if (typeof expected === 'number') expect(titles.length).toBe(expected);
    else expect(titles).toEqual(expected);
  });

  it.each([
    ['', true],
    ['   ', true],
    ['word ', true],
    ['word\t', true],
    ['word', false],
    ['http:', false],
  ])('"/" after %j opens the palette: %s', (before, allowed) => {
    expect(slashAllowed(before)).toBe(allowed);
  });

  it('the highlight wraps at both ends and moves to the last row when the list shrinks', () => {
    const s = new PaletteSelection();
    s.reset(3);
    const seen = [s.index];
    s.up();
    seen.push(s.index);
    s.down();
    seen.push(s.index);
    s.down();
    s.down();
    seen.push(s.index);
    s.setCount(2);
    seen.push(s.index);
    s.setCount(0);
    seen.push(s.index);
    s.down();
    seen.push(s.index);
    expect(seen).toEqual([0, 2, 0, 2, 1, 0, 0]);
  });
});
