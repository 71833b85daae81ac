// Uploads from the cloud files screen in Chromium: the page sends the bytes
// to the fake storage (cross-origin, signed single-use addresses) and the
// fake work-space API assembles them; sha256sum checks what was stored.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';

import { MiB, cloudJourneys, sha256sum, waitUntil } from './support/cloud-journeys.mjs';
import { rejectBridgeOnce } from './support/fake-workspace.mjs';

const ctx = cloudJourneys();
const BIG = 105 * MiB; // 11 parts of 10 MiB, the last of 5 MiB

const completed = () => ctx.ws.fileList().filter((f) => f.uploadStatus === 'completed');
const panelEntry = (name) => ctx.session.page.getByRole('region', { name: 'Uploads' }).getByRole('listitem', { name });
const partsPut = (fileId) =>
  ctx.ws.storageLog.filter((e) => e.method === 'PUT' && e.path === `/o/${fileId}` && e.status === 200).map((e) => Number(e.part));
const apiCalls = (key) => ctx.ws.requests.filter((r) => r.key === key);

async function pick(page, ...paths) {
  await page.locator('[data-testid="upload-input"]').setInputFiles(paths);
}

describe('uploads', () => {
  it('3 MiB goes up whole and 105 MiB in 11 parts; the stored bytes are the files', async () => {
    const small = ctx.file('take-small.wav', 3 * MiB);
    const big = ctx.file('take-big.wav', BIG);
    const page = await ctx.start('/files');
    await page.getByRole('heading', { name: 'Files', exact: true }).waitFor();
    await pick(page, small, big);
    await ctx.toast('Queued 2 file(s) for upload').waitFor();

    await waitUntil(() => completed().length === 2, 60000, 'both uploads complete');
    const byName = Object.fromEntries(completed().map((f) => [f.name, f]));
    assert.equal(ctx.storedSha(byName['take-small.wav'].id), sha256sum(small));
    assert.equal(ctx.storedSha(byName['take-big.wav'].id), sha256sum(big));
    assert.deepEqual(
      [byName['take-small.wav'].mimeType, byName['take-big.wav'].size, byName['take-big.wav'].multipart.totalParts],
      ['audio/wav', BIG, 11],
    );
    assert.deepEqual(partsPut(byName['take-big.wav'].id).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    // The duplicate check and the start of the upload carry the file's SHA-256 (the server checked it against the bytes).
    const check = apiCalls('POST /velmora/files/check-duplicate')[0].body;
    assert.equal(check.contentHash, sha256sum(big));

    await panelEntry('take-big.wav').getByText('Complete').waitFor();
    await page.getByRole('row', { name: 'take-big.wav' }).getByText('Completed', { exact: true }).waitFor();
    await page.getByRole('row', { name: 'take-small.wav' }).waitFor();
  });

  it('cancel with part 2 held: the upload is aborted and no later part is sent', async () => {
    const big = ctx.file('cancel-me.wav', BIG);
    const small = ctx.file('after.txt', 1000);
    const release = ctx.ws.storageFault({ part: 2, hold: true });
    const page = await ctx.start('/files');
    await pick(page, big);
    await waitUntil(() => ctx.ws.fileList().some((f) => f.multipart && partsPut(f.id).length === 3), 30000, 'parts 1, 3 and 4 stored');
    const fileId = ctx.ws.fileList().find((f) => f.multipart).id;
    await panelEntry('cancel-me.wav').getByRole('button', { name: 'Cancel' }).click();
    await ctx.toast('Upload cancelled').waitFor();
    await waitUntil(() => apiCalls('POST /velmora/files/:id/upload/abort').length === 1);
    release();

    // A later upload that completes is the point after which a next batch would have gone out.
    await pick(page, small);
    await waitUntil(() => completed().some((f) => f.name === 'after.txt'));
    assert.deepEqual(partsPut(fileId).sort(), [1, 3, 4]);
    assert.equal(ctx.ws.storageLog.filter((e) => e.path === `/o/${fileId}` && Number(e.part) > 4).length, 0);
    assert.equal(ctx.ws.files.get(fileId).uploadStatus, 'aborted');
    await panelEntry('cancel-me.wav').getByText('Cancelled').waitFor();
  });

  it('a page closed with batch 2 held resumes with parts 5 to 11 only; a file of another size sends nothing', async () => {
    const big = ctx.file('resume-me.wav', BIG);
    const wrong = ctx.file('resume-me-wrong.wav', BIG - 1);
    const releases = [5, 6, 7, 8].map((part) => ctx.ws.storageFault({ part, hold: true }));
    let page = await ctx.start('/files');
    await pick(page, big);
    await waitUntil(() => ctx.ws.storageLog.filter((e) => e.held).length === 4, 30000, 'batch 2 sent and held');
    const fileId = ctx.ws.fileList().find((f) => f.multipart).id;
    await ctx.session.page.close({ runBeforeUnload: false });
    // The parts in flight die with the page (Chromium may keep a closed page's requests open).
    releases.forEach((release) => release('drop'));

    page = await ctx.reopen('/files');
    const entry = panelEntry('resume-me.wav');
    await entry.getByText('4/11 parts uploaded').waitFor();
    const before = { api: ctx.ws.requests.length, storage: ctx.ws.storageLog.length };
    const chooser = page.waitForEvent('filechooser');
    await entry.getByRole('button', { name: 'Resume' }).click();
    await (await chooser).setFiles(wrong);
    await panelEntry('resume-me.wav').getByText('File size does not match. Please select the original file.').waitFor();
    assert.deepEqual(
      // The page's own reads (the quota, say) may still arrive; a resume would write or name the file.
      ctx.ws.requests
        .slice(before.api)
        .filter((r) => r.method !== 'GET' || r.path.includes(fileId))
        .map((r) => r.key),
      [],
      'nothing sent for a file of another size',
    );
    assert.equal(ctx.ws.storageLog.length, before.storage);

    page = await ctx.reopen('/files');
    const again = page.waitForEvent('filechooser');
    await panelEntry('resume-me.wav').getByRole('button', { name: 'Resume' }).click();
    await (await again).setFiles(big);
    await ctx.toast('Resuming upload...').waitFor();
    await waitUntil(() => ctx.ws.files.get(fileId).uploadStatus === 'completed', 60000, 'resumed upload complete');
    assert.deepEqual(partsPut(fileId).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    const resumedParts = apiCalls('POST /velmora/files/:id/upload/batch-part-urls').at(-1).body.partNumbers;
    assert.deepEqual(resumedParts, [5, 6, 7, 8, 9, 10, 11]);
    assert.equal(ctx.storedSha(fileId), sha256sum(big));
  });

  it('the duplicate dialog: use the existing file, upload a copy, or cancel', async () => {
    const big = ctx.file('twice.wav', BIG);
    const [original] = ctx.ws.seedFiles(1, { name: () => 'twice.wav', mimeType: 'audio/wav', bytes: () => readFileSync(big) });
    const page = await ctx.start('/files');
    const dialog = page.getByRole('dialog', { name: 'Duplicate File Detected' });

    const answers = [
      { button: 'Use Existing File', toast: 'Using existing file' },
      { button: 'Upload Copy', toast: 'Uploading copy...' },
      { button: 'Cancel', toast: null },
    ];
    for (const { button, toast } of answers) {
      await pick(page, big);
      await dialog.getByText('A file with the same content already exists in this workspace:').waitFor();
      await dialog.getByText('Existing File Details:').waitFor();
      await dialog.getByText('Location: /twice.wav').waitFor();
      await dialog.getByRole('button', { name: button }).click();
      await dialog.waitFor({ state: 'detached' });
      if (toast) await ctx.toast(toast).waitFor();
    }
    await waitUntil(() => completed().length === 2, 60000, 'the copy is stored');
    const copy = completed().find((f) => f.id !== original.id);
    assert.equal(ctx.storedSha(copy.id), sha256sum(big));
    // Cancel dropped its entry; "Use Existing File" completed with the existing id and sent no bytes.
    assert.equal(apiCalls('POST /velmora/files/upload/init-multipart').length, 1);
    assert.equal(apiCalls('POST /velmora/files/check-duplicate').length, 3);
    const entries = ctx.session.page.getByRole('region', { name: 'Uploads' }).getByRole('listitem', { name: 'twice.wav' });
    await waitUntil(async () => (await entries.count()) === 2);
  });

  it('failures show their text and Retry then completes: part 500, hidden ETag, PUT 403, storage down, failed command', async () => {
    const page = await ctx.start('/files');
    const cases = [
      { name: 'part-500.wav', size: BIG, fault: () => ctx.ws.storageFault({ part: 2, status: 500 }), text: 'Failed to upload part 2: Internal Server Error' },
      { name: 'hidden-etag.wav', size: BIG, fault: () => ctx.ws.storageFault({ part: 3, hideEtag: true }), text: 'No ETag returned for part 3' },
      { name: 'refused.txt', size: 4096, fault: () => ctx.ws.storageFault({ part: null, status: 403 }), text: 'Upload failed with status 403' },
      { name: 'storage-down.txt', size: 4096, fault: () => (ctx.ws.storageDown = true), heal: () => (ctx.ws.storageDown = false), text: 'Upload failed' },
      { name: 'no-command.txt', size: 4096, fault: () => rejectBridgeOnce(ctx.app, '/velmora/files/upload/init'), text: 'Network error: connection refused' },
    ];
    for (const c of cases) {
      c.fault();
      await pick(page, ctx.file(c.name, c.size));
      const entry = panelEntry(c.name);
      await entry.and(page.locator('[data-status="failed"]')).waitFor({ timeout: 60000 });
      assert.equal(await entry.locator('.error').innerText(), c.text, c.name);
      c.heal?.();
      await entry.getByRole('button', { name: 'Retry' }).click();
      await ctx.toast('Retrying upload...').first().waitFor();
      await waitUntil(() => completed().some((f) => f.name === c.name), 60000, `${c.name} completes after Retry`);
    }
    // Each failed multipart upload was aborted before its retry opened a new one.
    const aborted = ctx.ws.fileList().filter((f) => f.uploadStatus === 'aborted').map((f) => f.name).sort();
    assert.deepEqual(aborted, ['hidden-etag.wav', 'part-500.wav']);
  });
});
