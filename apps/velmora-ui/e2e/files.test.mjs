// The cloud files screen and recycle bin in Chromium, with the fake work
// space: emptying a recycle bin of several pages, and a stored web page shown
// in the preview without running its script.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { cloudJourneys, waitUntil } from './support/cloud-journeys.mjs';

const ctx = cloudJourneys();
const deletes = () => ctx.ws.requests.filter((r) => r.key === 'DELETE /velmora/files/:id/permanent');

describe('files and recycle bin', () => {
  it('Empty Trash deletes all 45 files of three pages, skipping the one refused: "Permanently deleted 44 file(s)"', async () => {
    const seeded = ctx.ws.seedFiles(45, { deleted: true });
    ctx.ws.failNext('DELETE /velmora/files/:id/permanent', 403, { message: 'Forbidden' });
    const page = await ctx.start('/files/trash', { role: 'admin' });
    await page.getByRole('heading', { name: 'Recycle Bin', exact: true }).waitFor();
    await page.getByText('Showing 1 to 20 of 45 files').waitFor();

    ctx.app.messageAnswers.push(true);
    await page.getByRole('button', { name: 'Empty Trash' }).click();
    await ctx.toast('Permanently deleted 44 file(s)').waitFor({ timeout: 30000 });
    const question = ctx.app.dialogs.find((d) => d.kind === 'message').args;
    assert.equal(question.message, 'Permanently delete all 45 file(s) in trash? This cannot be undone!');

    assert.deepEqual(deletes().map((r) => r.path.split('/')[3]).sort(), seeded.map((f) => f.id).sort(), 'every file was asked for once');
    const left = ctx.ws.fileList();
    assert.equal(left.length, 1);
    assert.equal(left[0].id, deletes()[0].path.split('/')[3], 'only the refused file is left');
    await page.getByRole('row', { name: left[0].name }).waitFor();
    assert.equal(await page.getByText(/Showing \d+ to/).count(), 0, 'one file needs no pages');
  });

  it('a stored web page previews in a sandboxed frame and runs no script', async () => {
    const page = ctx.ws.seedFiles(1, {
      name: () => 'page.html',
      mimeType: 'text/html',
      bytes: () =>
        Buffer.from(
          '<!doctype html><p id="shown">Hello from storage</p>' +
            '<script>fetch("/o/script-ran");document.getElementById("shown").textContent="script ran";top.location="about:blank";</script>',
        ),
    });
    const screen = await ctx.start('/files', { role: 'user' });
    const row = screen.getByRole('row', { name: 'page.html' });
    await row.getByRole('button', { name: 'Preview file' }).click();
    const preview = screen.getByRole('dialog', { name: 'page.html' });
    await preview.getByText('HTML', { exact: true }).waitFor();
    const frame = preview.locator('iframe');
    assert.equal(await frame.getAttribute('sandbox'), '');
    await screen.frameLocator('iframe').getByText('Hello from storage').waitFor();
    await waitUntil(() => ctx.ws.storageLog.some((e) => e.method === 'GET' && e.path === `/o/${page[0].id}` && e.status === 200));
    assert.equal(ctx.ws.storageLog.filter((e) => e.path === '/o/script-ran').length, 0, 'the script did not run');
    assert.equal(ctx.session.path(), '/files');
    // Not a superadmin: no delete button.
    assert.equal(await row.getByRole('button', { name: 'Delete file' }).count(), 0);

    await preview.getByRole('button', { name: 'Open in new tab' }).click();
    await waitUntil(() => ctx.app.opened.length === 1);
    assert.ok(ctx.app.opened[0].startsWith(ctx.ws.storageOrigin + '/o/'), 'the view address went to the system browser');
    await screen.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached' });
  });
});
