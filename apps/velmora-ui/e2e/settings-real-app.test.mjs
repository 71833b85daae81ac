// The frame and the settings screen with the real application
// (build/bin/velmora-invoke) behind the page: drives registered in a temporary
// folder, developer mode kept in the store, the model-cache purge.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { IDENTITY_USER } from './support/fake-identity.mjs';
import { realJourneys, skipWithoutProgram } from './support/real-journeys.mjs';
import { waitUntil } from './support/wait.mjs';

const ctx = realJourneys();

/**
 * The real application with a user of `role`, signed in through the callback
 * address, ending on `path`.
 */
async function signedIn(path, { role = 'user', plugins = {} } = {}) {
  const { page, emit } = await ctx.start(path, {
    user: { ...IDENTITY_USER, appRole: role },
    routes: { 'GET /guardian/permissions/me': () => [200, { computedPermissions: [] }] },
    plugins,
  });
  await page.getByRole('button', { name: 'Grant Keychain Access' }).click();
  await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
  await page.getByText('Complete sign-in in your browser').waitFor();
  await emit('deep-link://new-url', ['velmora://auth/callback?code=one-time-code-42']);
  await page.waitForURL((u) => u.pathname === path);
  return page;
}

/** The last reply of `cmd`, waiting for it up to a deadline. */
async function replyOf(cmd, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const reply = ctx.app.replies.findLast((r) => r.cmd === cmd);
    if (reply) return reply;
    if (Date.now() > end) throw new Error(`no reply of ${cmd} within ${ms} ms`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

describe('settings with the real application', { skip: skipWithoutProgram }, () => {
  it('developer mode survives a reload; the purge shows the application\'s own text', async () => {
    const page = await signedIn('/settings', { role: 'admin' });
    await page.getByRole('button', { name: 'Dev Mode OFF' }).click();
    await page.getByRole('heading', { name: 'Developer Tools' }).waitFor();
    assert.deepEqual((await replyOf('set_setting')).ok, true);

    await page.reload();
    await page.getByRole('heading', { name: 'Developer Tools' }).waitFor();
    await page.getByRole('button', { name: 'Dev Mode ON' }).waitFor();
    assert.equal(ctx.session.path(), '/settings');

    await page.getByRole('button', { name: 'Purge Cache' }).click();
    const purge = await replyOf('purge_model_cache');
    assert.equal(purge.ok, true, String(purge.value));
    assert.match(purge.value, /^(Purged \d+ files \(\d+\.\d MB\)|Cache directory does not exist — nothing to purge\.)$/);
    await page.getByRole('status').filter({ hasText: purge.value }).waitFor();
  });

  it('adds a temporary folder, shows it probed, opens its info, sets purposes and removes it', async () => {
    const folder = await mkdtemp(join(tmpdir(), 'velmora-drive-'));
    ctx.cleanups.push(() => rm(folder, { recursive: true, force: true }));
    const chosen = join(folder, 'Music');
    await mkdir(chosen);
    const answers = [false, true];
    const page = await signedIn('/settings', {
      plugins: {
        'plugin:dialog|open': () => chosen,
        'plugin:dialog|message': () => answers.shift() ?? false,
      },
    });
    await page.getByRole('button', { name: 'Add Drive' }).click();
    const card = page.getByRole('listitem', { name: 'Music' });
    await card.getByText(join(chosen, 'Velmora')).waitFor();
    await card.getByText(/ free of /).waitFor();
    assert.ok(existsSync(join(chosen, 'Velmora', 'Stems')), 'the drive folder was not made');

    await page.getByRole('button', { name: 'Actions for Music' }).click();
    await page.getByRole('menuitem', { name: 'Show Info' }).click();
    const dialog = page.getByRole('dialog', { name: 'Music' });
    await dialog.getByText(join(chosen, 'Velmora'), { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });

    await page.locator('#purpose-masters').selectOption({ label: 'Music' });
    await page.locator('#purpose-stems').selectOption({ label: 'Music' });
    const id = (await replyOf('register_velstore')).value.id;
    await waitUntil(async () => {
      const reply = await ctx.app.send('get_drive_purposes', {});
      return reply.ok && reply.value.filter((p) => p.driveId === id).length === 2;
    });

    await page.getByRole('button', { name: 'Actions for Music' }).click();
    await page.getByRole('menuitem', { name: 'Remove Drive' }).click();
    await waitUntil(() => answers.length === 1);
    await page.getByRole('button', { name: 'Actions for Music' }).click();
    await page.getByRole('menuitem', { name: 'Remove Drive' }).click();
    await card.waitFor({ state: 'detached' });
    // Cancel sent nothing: the one removal follows the second question.
    const names = ctx.app.names();
    const asked = names.flatMap((n, i) => (n === 'plugin:dialog|message' ? [i] : []));
    assert.equal(ctx.app.count('remove_velstore'), 1);
    assert.ok(names.indexOf('remove_velstore') > asked[1]);
    const purposes = await ctx.app.send('get_drive_purposes', {});
    assert.deepEqual(purposes.value.filter((p) => p.driveId === id), []);
    assert.ok(existsSync(join(chosen, 'Velmora', 'Stems')), 'removing the drive touched its folder');
  });
});
