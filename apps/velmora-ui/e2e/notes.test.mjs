// The note editors in Chromium against the fake work space: a text note
// written in the rich-text editor with slash commands from the keyboard and
// saved as a new spark, and a markdown note edited with the toolbar from the
// keyboard and its Ctrl+I shortcut, saved over the stored one. Both dialogs
// keep a title to 200 characters; what the server received is checked
// against what was typed.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { describe, it } from 'node:test';

import { cloudJourneys, waitUntil } from './support/cloud-journeys.mjs';

const ctx = cloudJourneys();
const calls = (key) => ctx.ws.requests.filter((r) => r.key === key);

// A title longer than the field takes: its first 200 characters end in "…ABCDE".
const LONG = 'x'.repeat(195) + 'ABCDEFGHIJ';
const KEPT = LONG.slice(0, 200);

/**
 * The title field at and past its limit, in order: what is done to it, the
 * title it then holds, and the count beneath it.
 */
const TITLE_STEPS = [
  ['filled with 199 characters', (f) => f.fill(LONG.slice(0, 199)), LONG.slice(0, 199), '199/200'],
  ['a 200th character typed', (f) => f.press('A'), LONG.slice(0, 199) + 'A', '200/200'],
  ['one more typed at 200', (f) => f.press('Z'), LONG.slice(0, 199) + 'A', '200/200'],
  ['a backspace at 200', (f) => f.press('Backspace'), LONG.slice(0, 199), '199/200'],
  ['210 characters put in at once', (f) => f.fill(LONG), KEPT, '200/200'],
];

/** Walks the dialog's title field through TITLE_STEPS; it ends holding KEPT. */
async function titleLimit(dialog) {
  const field = dialog.getByLabel('Title', { exact: true });
  for (const [what, step, title, count] of TITLE_STEPS) {
    await step(field);
    await dialog.getByText(count, { exact: true }).waitFor();
    assert.equal(await field.inputValue(), title, what);
  }
}

/** Waits until the command palette lists `titles`, with `highlighted` the selected one. */
async function paletteShows(page, titles, highlighted) {
  const palette = page.getByRole('listbox', { name: 'Commands' });
  let seen = [];
  await waitUntil(
    async () => {
      seen = await palette.getByRole('option').evaluateAll((rows) => rows.map((r) => [r.querySelector('.title').textContent, r.getAttribute('aria-selected')]));
      return JSON.stringify(seen) === JSON.stringify(titles.map((t) => [t, String(t === highlighted)]));
    },
    10000,
    () => `palette rows ${JSON.stringify(seen)}, wanted ${JSON.stringify(titles)} with ${highlighted} selected`,
  );
}

/** A stored spark of the work space (the fake's record), as the server keeps one made earlier. */
function storedSpark(fields) {
  const at = '2026-03-05T15:07:00.000Z';
  const spark = { id: randomUUID(), workspaceId: 'w1', recordingId: null, createdAt: at, updatedAt: at, ...fields };
  ctx.ws.sparks.set(spark.id, spark);
  return spark;
}

describe('note editors', () => {
  it('a text note in the rich-text editor: slash commands from the keyboard, the title cut at 200, saved as a new spark', async () => {
    const page = await ctx.start('/sparks', { role: 'user' });
    await page.getByText('No sparks yet').waitFor();
    await page.getByRole('button', { name: 'Text Note' }).click();
    const dialog = page.getByRole('dialog', { name: 'Spark' });
    await dialog.getByRole('heading', { name: 'Create Note' }).waitFor();
    await titleLimit(dialog);

    const editor = dialog.locator('[contenteditable="true"]');
    await editor.click();
    const palette = page.getByRole('listbox', { name: 'Commands' });
    await page.keyboard.type('/head');
    await paletteShows(page, ['Heading 1', 'Heading 2', 'Heading 3'], 'Heading 1');
    // The arrows move the highlight and wrap around at the top.
    for (const [key, highlighted] of [['ArrowDown', 'Heading 2'], ['ArrowUp', 'Heading 1'], ['ArrowUp', 'Heading 3']]) {
      await page.keyboard.press(key);
      await paletteShows(page, ['Heading 1', 'Heading 2', 'Heading 3'], highlighted);
    }
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await page.keyboard.type('Chorus ideas');
    await page.keyboard.press('Enter');
    await page.keyboard.type('/todo');
    await paletteShows(page, ['Task List'], 'Task List');
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    // A slash inside a word opens nothing: the Enter after it starts the next task.
    await page.keyboard.type('Demo the bridge a/b');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Record it');
    await editor.getByRole('heading', { name: 'Chorus ideas', level: 3 }).waitFor();
    await editor.locator('[data-type="taskList"] li').filter({ hasText: 'Record it' }).waitFor();

    await dialog.getByRole('button', { name: 'Save' }).click();
    await ctx.toast('Spark created!').waitFor();
    const [sent] = calls('POST /velmora/sparks').map((r) => r.body);
    assert.equal(sent.workspaceId, 'w1');
    assert.equal(sent.title, KEPT);
    assert.equal(sent.recordingId, null);
    const line = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
    const task = (text) => ({ type: 'taskItem', attrs: { checked: false }, content: [line(text)] });
    // The editor keeps an empty paragraph after a list (a place to type below it): one more line in the markdown.
    assert.deepEqual(sent.content, {
      type: 'veldoc',
      json: {
        type: 'doc',
        content: [
          { type: 'heading', attrs: { level: 3 }, content: [{ type: 'text', text: 'Chorus ideas' }] },
          { type: 'taskList', content: [task('Demo the bridge a/b'), task('Record it')] },
          { type: 'paragraph' },
        ],
      },
      text: 'Chorus ideas\nDemo the bridge a/b\nRecord it',
      markdown: '### Chorus ideas\n- [ ] Demo the bridge a/b\n- [ ] Record it\n',
    });

    const card = page.getByRole('listitem', { name: KEPT });
    await card.click();
    await page.getByRole('heading', { name: KEPT, level: 1 }).waitFor();
    await page.getByRole('heading', { name: 'Chorus ideas', level: 3 }).waitFor();
    await page.getByText('Demo the bridge a/b').waitFor();
  });

  it('a markdown note: Add Content opens the markdown editor, bold from the toolbar by keyboard, italic by its shortcut, the title cut at 200, saved over the spark', async () => {
    const metadata = { capturedAt: '2026-03-05T15:07:00.000Z', capturedTimezone: 'Europe/Lisbon', device: { userAgent: 'phone', platform: 'phone', language: 'pt-PT' }, tags: ['lyrics'] };
    const spark = storedSpark({ title: 'Lyrics draft', content: null, metadata });
    const page = await ctx.start(`/sparks/${spark.id}`, { role: 'user' });
    await page.getByRole('heading', { name: 'Lyrics draft', level: 1 }).waitFor();
    await page.getByText('This spark has no content yet.').waitFor();
    await page.getByRole('button', { name: 'Add Content' }).click();
    const dialog = page.getByRole('dialog', { name: 'Note' });
    await dialog.getByRole('heading', { name: 'Edit Note' }).waitFor();
    assert.equal(await dialog.getByLabel('Title', { exact: true }).inputValue(), 'Lyrics draft');
    await titleLimit(dialog);

    const area = dialog.getByRole('textbox', { name: 'Markdown' });
    await area.click();
    await page.keyboard.type('Verse one\nThe bridge is too long');
    for (let i = 0; i < 'too long'.length; i++) await page.keyboard.press('Shift+ArrowLeft');
    // The toolbar from the keyboard: the button takes the focus, the text keeps its selection.
    await dialog.getByRole('button', { name: 'Bold (Ctrl+B)' }).press('Enter');
    // The bolded words stay selected: typing replaces them inside the marks.
    await page.keyboard.type('far too long');
    await waitUntil(async () => (await area.inputValue()) === 'Verse one\nThe bridge is **far too long**', 10000, 'the bolded text');
    // The shortcut the button's title names, on a selection in the text.
    await area.press('End');
    await page.keyboard.type('\nVerse two');
    for (let i = 0; i < 'two'.length; i++) await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Control+i');
    const text = 'Verse one\nThe bridge is **far too long**\nVerse *two*';
    await waitUntil(async () => (await area.inputValue()) === text, 10000, 'the text with Ctrl+I applied');
    await dialog.getByText(`${text.length} characters`).waitFor();
    await dialog.getByText('10 words').waitFor();
    await dialog.locator('.preview strong').filter({ hasText: 'far too long' }).waitFor();
    await dialog.locator('.preview em').filter({ hasText: 'two' }).waitFor();

    await dialog.getByRole('button', { name: 'Update' }).click();
    await ctx.toast('Spark updated').waitFor();
    assert.deepEqual(
      calls('PUT /velmora/sparks/:id').map((r) => [r.path, r.body]),
      [[`/velmora/sparks/${spark.id}`, { title: KEPT, content: { type: 'markdown', text }, metadata }]],
    );
    await page.getByRole('heading', { name: KEPT, level: 1 }).waitFor();
    await page.locator('strong').filter({ hasText: 'far too long' }).waitFor();
    await page.getByText('lyrics', { exact: true }).waitFor();
  });
});
