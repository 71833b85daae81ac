// Journeys through the frame, the settings screen, the download drawer and the
// work-space access in Chromium, with the fake application and web API.
import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';

import { fakeJourneys } from './support/fake-journeys.mjs';
import { FakeStudio } from './support/fake-studio.mjs';
import { waitUntil } from './support/wait.mjs';

const STAFF_URL = 'https://staff.tarnic.example';
const ADMIN_PERMISSIONS = [
  { action: 'read', subject: 'File' },
  { action: 'manage', subject: 'VelTool' },
  { action: 'manage', subject: 'Master' },
];

let session;
let app;
let state;

const ctx = fakeJourneys({
  routes: {
    'GET /guardian/permissions/me': () => [200, { computedPermissions: state.permissions }],
    'GET /id/me/context': () => [
      200,
      { tenants: [{ id: 't1', name: 'Ada', slug: 'ada', ownerId: 'u' }], workspaces: [{ id: 'w1', name: 'Main', tenantId: 't1', ownerId: 'u' }] },
    ],
    'GET /velmora/files/quota': () => [200, { usedBytes: 3 * 1024 ** 3, quotaBytes: 4 * 1024 ** 3, usedPercentage: 75, fileCount: 12 }],
    'GET /api/config': () => [200, { waitlistId: 'wl-1' }],
    'POST /api/mailing-lists/wl-1/subscribe': () => [200, { status: 'active' }],
  },
});

beforeEach(() => {
  state = { permissions: [] };
  ctx.api.requests.length = 0;
});

async function start(options, path) {
  app = new FakeStudio({ apiUrl: ctx.api.url, ...options });
  session = await ctx.open(app, path);
  return session.page;
}

describe('the frame', () => {
  it('an admin sees the navigation, two drives, the quota ring and the staff dock item, which opens outside', async () => {
    state.permissions = ADMIN_PERMISSIONS;
    const page = await start({ role: 'admin' }, '/masters');
    await page.getByRole('heading', { name: 'Masters', exact: true }).waitFor();

    const ring = page.locator('a.ring');
    await ring.locator('circle.used[data-percent="75"]').waitFor();
    assert.equal(await ring.locator('circle.used').getAttribute('stroke'), 'var(--color-warning-500)');
    // The drive line comes from the folder probe, which is not ordered against the quota.
    await page.waitForFunction(() => document.querySelector('a.ring')?.title.startsWith('Velmora: '));
    const tooltip = (await ring.getAttribute('title')).split('\n');
    assert.deepEqual(tooltip, ['Velmora: 125 GB free of 500 GB', 'VelFS: 3 GB / 4 GB', '2 drives total']);

    await page.getByRole('button', { name: 'Show primary sidebar' }).click();
    const nav = page.getByRole('navigation', { name: 'Primary' });
    // The render that shows the labels also removes the ring.
    await ring.waitFor({ state: 'detached' });
    assert.deepEqual(await nav.locator('.entry').allInnerTexts(), ['construction\nVelTools', 'settings\nSettings\nexpand_more']);
    await page.getByText('VelFS Cloud').first().waitFor();

    await page.mouse.move(720, 895);
    await page.getByRole('button', { name: 'Staff' }).click();
    await waitUntil(() => app.opened.includes(STAFF_URL));
    assert.equal(session.path(), '/masters');
    await page.getByRole('button', { name: 'Dev Mode OFF' }).waitFor();
  });

  it('a user without permissions has no navigation and lands on coming-soon from /projects/new', async () => {
    const page = await start({ role: 'user' }, '/projects/new');
    await page.waitForURL((u) => u.pathname === '/coming-soon');
    await page.getByRole('heading', { name: 'Coming Soon' }).waitFor();
    await page.getByText('You are now on our waitlist').waitFor();
    await page.getByRole('heading', { name: 'Thank you for your interest in Velmora!' }).waitFor();
    assert.equal(await page.getByRole('navigation', { name: 'Primary' }).locator('.entry').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Staff' }).count(), 0);
    const post = ctx.api.requests.find((r) => r.method === 'POST');
    assert.equal(post.url, '/api/mailing-lists/wl-1/subscribe');
    assert.equal(JSON.parse(post.body).email, 'ada.lovelace@example.org');
    assert.ok(post.auth?.startsWith('Bearer at-secret-'), 'the waitlist went through the application');
    assert.equal(await page.evaluate(() => localStorage.getItem('velmora_waitlist_subscribed')), 'true');
  });
});

describe('settings and drives', () => {
  it('adds a drive, makes it the default, gives it a purpose and removes it (Cancel, then OK)', async () => {
    const page = await start({ role: 'user' }, '/settings');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('listitem', { name: 'Archive' }).getByText('125.0 GB free of 500.0 GB').waitFor();

    app.folderAnswers.push('/tmp/studio/Music/');
    await page.getByRole('button', { name: 'Add Drive' }).click();
    const music = page.getByRole('listitem', { name: 'Music' });
    await music.waitFor();
    assert.deepEqual(app.dialogs[0], { kind: 'open', args: { options: { title: 'Choose VelStore Location', directory: true, multiple: false } } });
    assert.equal(app.drives.at(-1).path, '/tmp/studio/Music/Velmora');
    // The list is drawn again once the probe answers: the menu is opened after that.
    await music.getByText('125.0 GB free of 500.0 GB').waitFor();

    await page.getByRole('button', { name: 'Actions for Music' }).click();
    await page.getByRole('menuitem', { name: 'Make Default' }).click();
    await music.getByText('Default', { exact: true }).waitFor();
    assert.equal(await page.getByRole('listitem', { name: 'Velmora' }).getByText('Default', { exact: true }).count(), 0);

    const id = app.drives.at(-1).id;
    await page.locator('#purpose-stems').selectOption({ label: 'Music' });
    await waitUntil(() => app.purposes.some((p) => p.purpose === 'stems' && p.driveId === id));

    app.messageAnswers.push(false, true);
    await page.getByRole('button', { name: 'Actions for Music' }).click();
    await page.getByRole('menuitem', { name: 'Remove Drive' }).click();
    await waitUntil(() => app.dialogs.filter((d) => d.kind === 'message').length === 1);
    await page.getByRole('button', { name: 'Actions for Music' }).click();
    await page.getByRole('menuitem', { name: 'Remove Drive' }).click();
    await music.waitFor({ state: 'detached' });
    // Cancel sent nothing: the only removal follows the second question.
    const names = app.names();
    const asked = names.flatMap((n, i) => (n === 'plugin:dialog|message' ? [i] : []));
    assert.deepEqual(names.slice(asked[0] + 1, asked[1]).filter((n) => n !== 'list_velstores' && n !== 'probe_velstores'), []);
    assert.equal(app.count('remove_velstore'), 1);
    assert.ok(names.indexOf('remove_velstore') > asked[1]);
    const question = app.dialogs.filter((d) => d.kind === 'message')[1].args;
    assert.equal(question.buttons, 'OkCancel');
    assert.match(question.message, /stay on disk/);
    assert.deepEqual(app.purposes, []);
    assert.equal(await page.locator('#purpose-stems').inputValue(), '');
  });

  it('an unavailable drive reads "Disconnected" and offers no Make Default; Show Info opens its details', async () => {
    const page = await start({ role: 'user' }, '/settings');
    app.unavailable.add('d2');
    await page.reload();
    const archive = page.getByRole('listitem', { name: 'Archive' });
    await archive.getByText('Disconnected').waitFor();
    await page.getByRole('button', { name: 'Actions for Archive' }).click();
    await page.getByRole('menuitem', { name: 'Show Info' }).waitFor();
    assert.deepEqual(await page.getByRole('menuitem').allInnerTexts(), ['Show Info', 'Remove Drive']);
    await page.getByRole('menuitem', { name: 'Show Info' }).click();
    const dialog = page.getByRole('dialog', { name: 'Archive' });
    await dialog.getByText('Portable SSD').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  it('a non-admin never sees Developer Tools, even with "dev_mode" stored as "true"', async () => {
    const page = await start({ role: 'support', settings: { dev_mode: 'true' } }, '/settings');
    await waitUntil(() => app.replies.some((r) => r.cmd === 'get_setting' && r.value === 'true'));
    // The probe answers after the stored switch was read; once its sizes show, the screen has settled.
    await page.getByRole('listitem', { name: 'Archive' }).getByText('125.0 GB free of 500.0 GB').waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Developer Tools' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: /Dev Mode/ }).count(), 0);
  });

  it('an admin in developer mode purges the model cache', async () => {
    const page = await start({ role: 'admin', settings: { dev_mode: 'true' } }, '/settings');
    await page.getByRole('heading', { name: 'Developer Tools' }).waitFor();
    await page.getByRole('button', { name: 'Purge Cache' }).click();
    await page.getByText('Purged 2 files (48.0 MB)').waitFor();
    await page.getByRole('button', { name: 'Dev Mode ON' }).click();
    await page.getByRole('heading', { name: 'Developer Tools' }).waitFor({ state: 'detached' });
    await waitUntil(() => app.settings.get('dev_mode') === 'false');
  });
});

describe('downloads', () => {
  it('the drawer follows "quib:download-progress"', async () => {
    const page = await start({ role: 'user' }, '/tools');
    await page.getByRole('heading', { name: 'Tools' }).waitFor();
    await session.emit('quib:download-progress', {
      taskId: 'task-1',
      modelName: 'quib-tessel',
      downloadedBytes: 52428800,
      totalBytes: null,
      speedBps: 2097152,
      status: { state: 'active' },
    });
    const drawer = page.getByRole('region', { name: 'Model downloads' });
    await drawer.getByText('Downloading 1 model').waitFor();
    await drawer.getByText('50 / ? MB · 2.0 MB/s').waitFor();
    await drawer.getByText('Tessel Core').waitFor();
    await session.emit('quib:download-progress', {
      taskId: 'task-1',
      modelName: '',
      downloadedBytes: 60000000,
      totalBytes: 60000000,
      speedBps: 0,
      status: { state: 'completed', total_bytes: 60000000, elapsed_ms: 900 },
    });
    await drawer.getByText('Downloads complete').waitFor();
    await drawer.getByText('Tessel Core').waitFor();
  });
});
