// Collections in Chromium against the fake work space: one collection from
// the list's form through a rename, projects added by id (a second add, an
// unknown id and a project of another work space refused) and removed, to
// its deletion; and a card's delete that the server refuses, then allows.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { afterEach, describe, it } from 'node:test';

import { cloudJourneys, waitUntil } from './support/cloud-journeys.mjs';
import { addCreativeRoutes } from './support/fake-creative.mjs';

const PERMISSIONS = [
  { action: 'manage', subject: 'Collection' },
  { action: 'manage', subject: 'Project' },
];
const ctx = cloudJourneys({ workspace: { permissions: PERMISSIONS } });
let store;
const calls = (key) => ctx.ws.requests.filter((r) => r.key === key);
const asked = () => ctx.app.dialogs.filter((d) => d.kind === 'message').map((d) => d.args.message);

/** Runs `action` and waits for a toast with `text` that was not shown before it. */
async function toastAfter(text, action) {
  const page = ctx.session.page;
  await page.getByRole('alert').evaluateAll((shown) => shown.forEach((t) => t.setAttribute('data-seen', '')));
  await action();
  await page.locator('[role="alert"]:not([data-seen])').filter({ hasText: text }).first().waitFor();
}

/** Waits until the collection's project list shows `rows` ([position, art type, title] each, top to bottom). */
async function showsMembers(page, rows) {
  let seen = [];
  await waitUntil(
    async () => {
      seen = await page
        .getByRole('list', { name: 'Projects' })
        .getByRole('listitem')
        .evaluateAll((items) =>
          items.map((li) =>
            ['.position', '.type', '.link'].map((cell) => {
              // The text a reader gets: icons are hidden from it.
              const shown = li.querySelector(cell)?.cloneNode(true);
              shown?.querySelectorAll('[aria-hidden="true"]').forEach((icon) => icon.remove());
              return shown?.textContent.trim() ?? null;
            }),
          ),
        );
      return JSON.stringify(seen) === JSON.stringify(rows);
    },
    10000,
    () => `project rows ${JSON.stringify(seen)}, wanted ${JSON.stringify(rows)}`,
  );
}

describe('collections', () => {
  afterEach(() => {
    store?.clear();
    ctx.ws.permissions = PERMISSIONS;
  });

  it('a collection: created from the list, renamed, projects added and removed, then deleted', async () => {
    store ??= addCreativeRoutes(ctx.ws);
    const drive = store.addProject({ title: 'Night Drive', artType: 'music' });
    const reel = store.addProject({ title: 'Harbour Reel', artType: 'video' });
    const foreign = store.addProject({ title: 'Not Ours', workspaceId: 'w2' });
    const page = await ctx.start('/collections');
    await page.getByRole('heading', { name: 'No collections yet' }).waitFor();
    await page.getByText('0 total').waitFor();

    await page.getByRole('button', { name: 'New Collection' }).click();
    const form = page.locator('form');
    await form.getByLabel('Title', { exact: true }).fill('  Summer Set  ');
    await form.getByLabel('Type', { exact: true }).selectOption('Playlist');
    await form.getByLabel('Description (optional)').fill('Songs for June');
    await toastAfter('Collection "Summer Set" created', () => form.getByRole('button', { name: 'Create' }).click());
    assert.deepEqual(
      calls('POST /velmora/collections').map((r) => r.body),
      [{ workspaceId: 'w1', title: 'Summer Set', description: 'Songs for June', collectionType: 'playlist' }],
    );
    await form.waitFor({ state: 'detached' });
    const card = page.getByRole('listitem', { name: 'Summer Set' });
    await card.getByText('Songs for June').waitFor();
    await card.getByText('Playlist').waitFor();
    await page.getByText('1 total').waitFor();

    const [id] = store.collections.keys();
    await card.click();
    await waitUntil(() => ctx.session.path() === `/collections/${id}`);
    await page.getByRole('heading', { name: 'Summer Set', level: 1 }).waitFor();
    await page.getByText('Playlist · 0 projects').waitFor();

    // The rename: the form starts from the stored fields; an emptied description is sent as null.
    await page.getByRole('button', { name: 'Edit' }).click();
    const edit = page.locator('form');
    assert.equal(await edit.getByLabel('Title', { exact: true }).inputValue(), 'Summer Set');
    assert.equal(await edit.getByLabel('Description', { exact: true }).inputValue(), 'Songs for June');
    await edit.getByLabel('Title', { exact: true }).fill('Summer Set 2026');
    await edit.getByLabel('Type', { exact: true }).selectOption('Compilation');
    await edit.getByLabel('Description', { exact: true }).fill('');
    await toastAfter('Collection updated', () => edit.getByRole('button', { name: 'Save' }).click());
    assert.deepEqual(
      calls('PATCH /velmora/collections/:id').map((r) => [r.path, r.body]),
      [[`/velmora/collections/${id}`, { title: 'Summer Set 2026', description: null, collectionType: 'compilation' }]],
    );
    await page.getByRole('heading', { name: 'Summer Set 2026', level: 1 }).waitFor();
    await page.getByText('Compilation · 0 projects').waitFor();
    await page.getByText('No description provided').waitFor();
    await edit.waitFor({ state: 'detached' });

    await page.getByRole('tab', { name: 'Projects' }).click();
    await page.getByText('No projects in this collection yet').waitFor();
    const projectId = page.getByLabel('Project ID');
    await page.getByRole('button', { name: 'Add Project' }).click();
    await projectId.fill(drive.id);
    await toastAfter('Project added to collection', () => projectId.press('Enter'));
    await showsMembers(page, [['1', 'Music', 'Night Drive']]);
    await projectId.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Add Project' }).click();
    await projectId.fill(reel.id);
    await toastAfter('Project added to collection', () => page.getByRole('button', { name: 'Add', exact: true }).click());
    await showsMembers(page, [['1', 'Music', 'Night Drive'], ['2', 'Video', 'Harbour Reel']]);
    await page.getByText('Compilation · 2 projects').waitFor();

    // Refused adds keep the list and the typed id, for a retry.
    const refused = [
      ['a project already in it', drive.id],
      ['an unknown id', randomUUID()],
      ['a project of another work space', foreign.id],
    ];
    for (const [what, typed] of refused) {
      await page.getByRole('button', { name: 'Add Project' }).click();
      await projectId.fill(typed);
      await toastAfter('Failed to add project', () => page.getByRole('button', { name: 'Add', exact: true }).click());
      assert.equal(await projectId.inputValue(), typed, `${what}: the id stays`);
      await showsMembers(page, [['1', 'Music', 'Night Drive'], ['2', 'Video', 'Harbour Reel']]);
      await page.getByRole('button', { name: 'Cancel' }).click();
      await projectId.waitFor({ state: 'detached' });
    }
    assert.deepEqual(
      calls('POST /velmora/collections/:id/projects').map((r) => [r.path, r.body.projectId]),
      [drive.id, reel.id, ...refused.map(([, typed]) => typed)].map((p) => [`/velmora/collections/${id}/projects`, p]),
    );

    // Removing asks first: "Cancel" sends nothing; the row's button does not open the project.
    const firstRemove = page.getByRole('list', { name: 'Projects' }).getByRole('listitem').first().getByRole('button', { name: 'Remove from collection' });
    ctx.app.messageAnswers.push(false);
    await firstRemove.click();
    await waitUntil(() => asked().length === 1, 10000, 'the removal asked');
    ctx.app.messageAnswers.push(true);
    await toastAfter('Project removed', () => firstRemove.click());
    await showsMembers(page, [['1', 'Video', 'Harbour Reel']]);
    assert.deepEqual(asked(), ['Remove "Night Drive" from this collection?', 'Remove "Night Drive" from this collection?']);
    assert.deepEqual(calls('DELETE /velmora/collections/:id/projects/:projectId').map((r) => r.path), [`/velmora/collections/${id}/projects/${drive.id}`]);
    assert.equal(ctx.session.path(), `/collections/${id}`);
    await page.getByText('Compilation · 1 projects').waitFor();

    ctx.app.messageAnswers.push(true);
    await toastAfter('Collection deleted', () => page.getByRole('button', { name: 'Delete', exact: true }).click());
    assert.equal(asked()[2], 'Delete "Summer Set 2026"? This action cannot be undone.');
    assert.deepEqual(calls('DELETE /velmora/collections/:id').map((r) => r.path), [`/velmora/collections/${id}`]);
    await page.getByRole('heading', { name: 'No collections yet' }).waitFor();
    await page.getByText('0 total').waitFor();
    assert.equal(ctx.session.path(), '/collections');
  });

  it('a card\'s delete refused by the server keeps the card; allowed, it removes only that card and stays on the list', async () => {
    store ??= addCreativeRoutes(ctx.ws);
    const road = store.addCollection({ title: 'Road Songs', collectionType: 'playlist' });
    store.addCollection({ title: 'Gallery 2026', collectionType: 'portfolio', description: 'Prints for the spring show' });
    const page = await ctx.start('/collections');
    const roadCard = page.getByRole('listitem', { name: 'Road Songs' });
    const gallery = page.getByRole('listitem', { name: 'Gallery 2026' });
    await gallery.getByText('Prints for the spring show').waitFor();
    await page.getByText('2 total').waitFor();

    // The page read its permissions before the server took "delete" away.
    ctx.ws.permissions = PERMISSIONS.filter((p) => p.subject !== 'Collection').concat({ action: 'read', subject: 'Collection' });
    ctx.app.messageAnswers.push(true);
    await toastAfter('Failed to delete collection', () => roadCard.getByRole('button', { name: 'Delete Road Songs' }).click());
    assert.equal(ctx.session.path(), '/collections');
    await roadCard.waitFor();
    await page.getByText('2 total').waitFor();

    ctx.ws.permissions = PERMISSIONS;
    ctx.app.messageAnswers.push(true);
    await toastAfter('Collection deleted', () => roadCard.getByRole('button', { name: 'Delete Road Songs' }).click());
    await roadCard.waitFor({ state: 'detached' });
    await page.getByText('1 total').waitFor();
    await gallery.waitFor();
    assert.equal(ctx.session.path(), '/collections');
    assert.deepEqual(asked(), ['Delete "Road Songs"? This action cannot be undone.', 'Delete "Road Songs"? This action cannot be undone.']);
    assert.deepEqual(calls('DELETE /velmora/collections/:id').map((r) => r.path), [`/velmora/collections/${road.id}`, `/velmora/collections/${road.id}`]);
  });
});
