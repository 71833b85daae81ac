// Projects and masters in Chromium against the fake work space: a release
// day that stays the picked day east and west of UTC, sub-projects and
// crumbs that change the page in place, and a master from creation through
// a source upload to a cloud stem job that is polled to completion.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { afterEach, describe, it } from 'node:test';

import { cloudJourneys, sha256sum, waitUntil } from './support/cloud-journeys.mjs';
import { addCreativeRoutes } from './support/fake-creative.mjs';

const PERMISSIONS = [
  { action: 'manage', subject: 'File' },
  { action: 'manage', subject: 'Project' },
  { action: 'manage', subject: 'Master' },
  { action: 'create', subject: 'Stem' },
];
const ctx = cloudJourneys({ workspace: { permissions: PERMISSIONS } });
let store;
const calls = (key) => ctx.ws.requests.filter((r) => r.key === key);

describe('projects and masters', () => {
  afterEach(() => store?.clear());

  for (const timezoneId of ['Pacific/Kiritimati', 'Pacific/Pago_Pago']) {
    it(`a release date picked as the 5th is sent as the 5th (${timezoneId})`, async () => {
      store ??= addCreativeRoutes(ctx.ws);
      const page = await ctx.start('/projects/new?artType=music', { context: { timezoneId } });
      await page.getByPlaceholder('Project Title').fill('Night Drive');
      await page.getByRole('button', { name: 'Next' }).click();
      await page.getByLabel('Target Release Date').fill('2026-03-05');
      await page.getByRole('button', { name: 'Next' }).click();
      await page.getByText('Mar 5, 2026').waitFor();
      await page.getByRole('button', { name: 'Create Project' }).click();
      await waitUntil(() => /^\/projects\/[0-9a-f-]{36}$/.test(ctx.session.path()));
      const sent = calls('POST /velmora/projects').map((r) => [r.body.title, r.body.targetReleaseDate, r.body.artType]);
      assert.deepEqual(sent, [['Night Drive', '2026-03-05', 'music']]);
      await page.getByRole('heading', { name: 'Night Drive' }).waitFor();
      await page.getByText('Mar 5', { exact: true }).waitFor();
    });
  }

  it('a sub-project click and a crumb show that project in place', async () => {
    store ??= addCreativeRoutes(ctx.ws);
    const album = store.addProject({ title: 'Album', artType: 'music' });
    const single = store.addProject({ title: 'Single', artType: 'music', parentId: album.id, currentPhase: 'released' });
    const page = await ctx.start(`/projects/${album.id}#sub-projects`);
    await page.getByRole('heading', { name: 'Album' }).waitFor();
    await page.getByRole('button', { name: 'Single' }).click();
    await page.getByRole('heading', { name: 'Single' }).waitFor();
    assert.equal(ctx.session.path(), `/projects/${single.id}`);
    assert.equal(await page.getByRole('button', { name: 'Completed' }).isDisabled(), true);
    await page.getByRole('navigation', { name: 'Breadcrumbs' }).getByRole('button', { name: 'Album' }).click();
    await page.getByRole('heading', { name: 'Album' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Advance Phase' }).isEnabled(), true);
    assert.equal(calls('GET /velmora/projects/:id').filter((r) => r.path.endsWith(album.id)).length, 2);
  });

  it('a master: created, its source uploaded, a stem job polled to completed, then no more polling', async () => {
    store ??= addCreativeRoutes(ctx.ws);
    const wav = join(ctx.dir, 'source.wav');
    const sox = spawnSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', wav, 'synth', '0.2', 'sine', '440']);
    assert.equal(sox.status, 0, String(sox.stderr));

    const page = await ctx.start('/masters');
    await page.getByRole('button', { name: 'New Master' }).click();
    const dialog = page.getByRole('dialog', { name: 'Master' });
    await dialog.getByLabel('Title', { exact: true }).fill('Night Drive (master)');
    await dialog.getByLabel('Year').fill('2026');
    await dialog.getByRole('button', { name: 'Create Master' }).click();
    await page.getByRole('heading', { name: 'Night Drive (master)' }).waitFor();
    const created = calls('POST /velmora/masters').map((r) => r.body);
    assert.deepEqual(created, [{ workspaceId: 'w1', title: 'Night Drive (master)', musicMetadata: { year: 2026 } }]);

    await page.getByRole('tab', { name: 'Artifacts' }).click();
    await page.locator('input[type="file"]').setInputFiles(wav);
    await ctx.toast('Artifact added').waitFor({ timeout: 30000 });
    const master = [...store.masters.values()][0];
    assert.equal(ctx.storedSha(master.sourceFileId), sha256sum(wav), 'the stored source is the file');

    await page.clock.install();
    await page.getByRole('tab', { name: 'Stems' }).click();
    await page.getByRole('button', { name: 'New Separation' }).click();
    await page.getByRole('dialog', { name: 'Select Source Audio' }).getByRole('button', { name: /source\.wav/ }).click();
    const choose = page.getByRole('dialog', { name: 'Stem Separation' });
    await choose.getByRole('button', { name: 'Start Separation' }).click();
    await ctx.toast('Stem separation job started').waitFor();
    assert.deepEqual(calls('POST /velmora/masters/:id/stems').map((r) => r.body), [{ stems: ['vocals', 'instrumental'], force: false, sourceFileId: master.sourceFileId }]);

    const active = page.getByRole('list', { name: 'Active Jobs' });
    // The first poll has answered (its next one is timed) before the clock moves.
    await active.getByText('pending').waitFor();
    for (const [status, percent] of [['uploading', '20%'], ['splitting', '50%'], ['downloading', '80%']]) {
      store.tick();
      await page.clock.fastForward(8000);
      await active.getByText(status).waitFor();
      await active.getByText(percent).waitFor();
    }
    store.tick();
    await page.clock.fastForward(8000);
    await page.getByRole('list', { name: 'Completed' }).getByText('Vocals, Instrumental').waitFor();
    const polled = calls('GET /velmora/masters/:id/stems').length;
    await page.clock.fastForward(40000);
    await page.getByRole('tab', { name: 'Overview' }).click();
    await page.getByText('Year').waitFor();
    assert.equal(calls('GET /velmora/masters/:id/stems').length, polled, 'no job requests after completion');
  });
});
