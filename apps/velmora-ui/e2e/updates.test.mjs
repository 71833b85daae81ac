// Update checks in Chromium: the toast and dialog with the fake application
// (progress through a channel, release notes that must neither run nor fetch
// anything), and the service-API lock with the real application
// (build/bin/velmora-invoke), kept in its store across processes.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, it } from 'node:test';

import { fakeJourneys } from './support/fake-journeys.mjs';
import { IDENTITY_USER } from './support/fake-identity.mjs';
import { FakeStudio } from './support/fake-studio.mjs';
import { RealApp } from './support/real-app.mjs';
import { realJourneys, skipWithoutProgram } from './support/real-journeys.mjs';
import { waitUntil } from './support/wait.mjs';

const LOCKED_TEXT = 'Velmora requires an update to v0.5.0. Online features are disabled until you update.';
const NOTES_LINK = 'https://velmora.tarnic.example/blog/0.5.0';
const HOSTILE_NOTES =
  'MANDATORY_UPDATE\n<p>Faster stems.</p><img src="/x.png" onerror="window.__ran=1">' +
  '<script>window.__ran=2; fetch("/steal")</script>' +
  `<p><a href="${NOTES_LINK}">Read more</a></p>`;
const HANDLE = { rid: 1, version: '0.5.0', date: '2026-05-01T10:00:00Z', body: HOSTILE_NOTES, currentVersion: '0.4.2' };

/**
 * The fake application with an updater: `check` finds HANDLE; the download
 * streams its progress through the page's channel and waits at half way
 * until the test lets go; the lock follows the settings as the store's does.
 */
class FakeUpdates extends FakeStudio {
  constructor(options) {
    super({ settings: { 'update.check_enabled': 'false' }, ...options });
    this.restarts = 0;
    this.halfway = new Promise((ok) => (this.reachedHalfway = ok));
    this.finishDownload = null;
  }

  attachChannels(send) {
    this.sendToChannel = send;
  }

  commands() {
    return {
      ...super.commands(),
      check_update_lock: () => this.settings.get('update.api_locked') === 'true',
      'plugin:updater|check': () => HANDLE,
      'plugin:updater|download_and_install': async ({ onEvent, rid }) => {
        assert.equal(rid, 1);
        await this.sendToChannel(onEvent, { event: 'Started', data: { contentLength: 1000 } });
        await this.sendToChannel(onEvent, { event: 'Progress', data: { chunkLength: 500 } });
        await new Promise((ok) => {
          this.finishDownload = ok;
          this.reachedHalfway();
        });
        await this.sendToChannel(onEvent, { event: 'Progress', data: { chunkLength: 500 } });
        await this.sendToChannel(onEvent, { event: 'Finished' });
        return null;
      },
      'plugin:process|restart': () => {
        this.restarts += 1;
        return null;
      },
    };
  }
}

describe('updates with the fake application', () => {
  const ctx = fakeJourneys({
    routes: { 'GET /guardian/permissions/me': () => [200, { computedPermissions: [] }] },
  });

  it('Check Now: progress through the channel, hostile notes that neither run nor fetch, links outside, skip and lock', async () => {
    const app = new FakeUpdates({ apiUrl: ctx.api.url });
    const session = await ctx.open(app, '/settings');
    const { page } = session;
    await page.getByRole('heading', { name: 'Updates' }).waitFor();
    await page.getByText("You're up to date").waitFor();
    await page.getByText('Current version: v0.4.2').waitFor();

    await page.getByRole('button', { name: 'Check Now' }).click();
    await app.halfway;
    const toast = page.locator('vel-update-toast');
    await toast.getByText('Downloading update...').waitFor();
    await toast.getByText('50%').waitFor();
    assert.equal(await toast.locator('.fill').evaluate((e) => e.style.width), '50%');
    app.finishDownload();
    await toast.getByText('Update ready').waitFor();
    await toast.getByText('v0.5.0').waitFor();

    await toast.getByRole('button', { name: 'Install & Restart' }).click();
    const dialog = page.locator('.vel-update-dialog');
    await dialog.getByRole('heading', { name: 'Update Available' }).waitFor();
    // The heading can show a frame before the versions are drawn: wait for both to be visible.
    const versions = dialog.locator('.versions');
    await versions.getByText('v0.4.2').waitFor();
    await versions.getByText('v0.5.0').waitFor();
    assert.equal(await versions.innerText(), 'Current\nv0.4.2\n→\nNew\nv0.5.0');
    assert.equal(await dialog.locator('.notes').innerText(), 'Faster stems.\n\nRead more');
    assert.equal(await dialog.locator('.notes img, .notes script').count(), 0);
    await dialog.getByText("This update is required. The current version is no longer compatible with Velmora's servers.", { exact: false }).waitFor();

    // A link in the notes opens in the system's browser; the window stays.
    await dialog.getByRole('link', { name: 'Read more' }).click();
    await waitUntil(() => app.opened.includes(NOTES_LINK), 15000, 'the notes link to open outside');
    assert.equal(session.path(), '/settings');

    await dialog.getByRole('button', { name: 'Skip anyway' }).click();
    await dialog.getByText('All online features will be disabled until you update. You can still use local tools like Tessel.').waitFor();
    await dialog.getByRole('button', { name: 'I understand, go offline' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(app.settings.get('update.api_locked'), 'true');
    assert.equal(app.settings.get('update.api_locked_since'), '0.5.0');
    assert.equal(app.restarts, 0);

    // Nothing the notes held ran or was fetched.
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    const fetched = session.requests.filter((u) => /\/(x\.png|steal)$/.test(u));
    assert.deepEqual(fetched, []);

    // After a restart of this version the lock holds at once: the next API request fails with 503.
    const tunnelled = app.count('api_request');
    await page.reload();
    await waitUntil(
      () => session.consoleLines.some((l) => l === `warning: [ApiTunnel] 503 Update Required: ${LOCKED_TEXT}`),
      15000,
      'a service-API request to fail with the lock text',
    );
    assert.equal(app.count('api_request'), tunnelled, 'a request went through the locked tunnel');
  });
});

describe('the API lock with the real application', { skip: skipWithoutProgram }, () => {
  const ctx = realJourneys();

  it('skipping a mandatory release locks the API; a new process still finds the lock until the required version runs', async () => {
    const root = await mkdtemp(join(tmpdir(), 'velmora-update-lock-'));
    ctx.cleanups.push(() => rm(root, { recursive: true, force: true }));
    const { page, emit } = await ctx.start('/tools', {
      root,
      user: IDENTITY_USER,
      routes: { 'GET /guardian/permissions/me': () => [200, { computedPermissions: [{ action: 'read', subject: 'VelTool' }] }] },
      plugins: {
        'plugin:updater|check': () => HANDLE,
        'plugin:updater|download_and_install': () => null,
      },
    });
    await page.getByRole('button', { name: 'Grant Keychain Access' }).click();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    await emit('deep-link://new-url', ['velmora://auth/callback?code=one-time-code-42']);
    await page.waitForURL((u) => u.pathname === '/tools');

    // The first check runs 5 s after start; the release downloads at once.
    const toast = page.locator('vel-update-toast');
    await toast.getByText('Update ready').waitFor({ timeout: 20000 });
    await toast.getByRole('button', { name: 'Install & Restart' }).click();
    const dialog = page.locator('.vel-update-dialog');
    await dialog.getByRole('button', { name: 'Skip anyway' }).click();
    await dialog.getByRole('button', { name: 'I understand, go offline' }).click();
    await dialog.waitFor({ state: 'detached' });
    const writes = ctx.app.calls.filter((c) => c.cmd === 'set_setting').map((c) => [c.args.key, c.args.value]);
    assert.deepEqual(writes, [
      ['update.api_locked', 'true'],
      ['update.api_locked_since', '0.5.0'],
    ]);

    // The page starts again on the same program: the lock comes back from the store.
    const tunnelled = ctx.app.count('api_request');
    await page.reload();
    await waitUntil(
      () => ctx.session.consoleLines.some((l) => l === `warning: [ApiTunnel] 503 Update Required: ${LOCKED_TEXT}`),
      15000,
      'a service-API request to fail with the lock text',
    );
    assert.equal(ctx.app.count('api_request'), tunnelled, 'a request went through the locked tunnel');

    // A second program on the same store, as after a restart of version 0.4.2.
    const second = await RealApp.start({ root });
    try {
      assert.deepEqual((await second.invoke('init_shelter', {})).ok, true);
      assert.deepEqual(await second.invoke('check_update_lock', {}), { ok: true, value: true });
      assert.deepEqual(await second.invoke('get_setting', { key: 'update.api_locked_since' }), { ok: true, value: '0.5.0' });
      // Once the required version is the one running, the lock goes and the store says so.
      await second.invoke('set_setting', { key: 'update.api_locked_since', value: '0.4.2' });
      assert.deepEqual(await second.invoke('check_update_lock', {}), { ok: true, value: false });
      assert.deepEqual(await second.invoke('get_setting', { key: 'update.api_locked' }), { ok: true, value: 'false' });
      assert.deepEqual(await second.invoke('get_setting', { key: 'update.api_locked_since' }), { ok: true, value: '' });
    } finally {
      await second.close();
    }
  });
});
