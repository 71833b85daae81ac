import { TestBed } from '@angular/core/testing';
import { RouterTestingHarness } from '@angular/router/testing';

import { CloudApi, buttonNamed, clickButton, editorOf, labelOf, ok, openRoute, setUpCloudScreen, settleRoute, shownToasts, tearDownCloudScreen } from '../../testing/cloud-api';
import { quietConsole } from '../../testing/quiet-console';
import { CollectionDetailComponent } from './collection-detail';
import { CollectionsListComponent } from './collections-list';

const EDITOR = editorOf('Collection');

describe('collections screens', () => {
  let api: CloudApi;

  beforeEach(() => {
    quietConsole();
    api = new CloudApi({
      'GET /velmora/collections': () => ok({ data: [{ id: 'c1', title: 'Summer', collectionType: 'playlist', updatedAt: '2026-01-02T00:00:00Z' }], total: 1 }),
      'POST /velmora/collections': (c) => ok({ id: 'c2', ...(c.body as object) }),
      'GET /velmora/collections/c1': () =>
        ok({
          id: 'c1',
          title: 'Summer',
          description: 'Hot',
          collectionType: 'playlist',
          createdAt: '2026-01-01T00:00:00Z',
          updatedAt: '2026-01-02T00:00:00Z',
          projects: [
            { projectId: 'p1', projectTitle: 'Song A', projectArtType: 'music', position: 1, addedAt: '2026-01-01T00:00:00Z' },
            { projectId: 'p-untitled', projectArtType: 'mystery', position: 2 },
          ],
        }),
      'PATCH /velmora/collections/c1': () => ok({}),
      'DELETE /velmora/collections/c1/projects/p-untitled': () => ok(null),
    });
    confirmations = [];
    setUpCloudScreen(
      api,
      [
        { path: 'collections', component: CollectionsListComponent },
        { path: 'collections/:id', component: CollectionDetailComponent },
      ],
      { 'plugin:dialog|message': (args) => ((confirmations.push(String(args['message'])), true)) },
    );
  });
  let confirmations: string[] = [];
  afterEach(tearDownCloudScreen);

  const open = (url: string, grants: readonly (readonly [string, string])[] = EDITOR) => openRoute(api, url, grants);
  const settle = settleRoute;
  const root = (h: RouterTestingHarness) => h.routeNativeElement as HTMLElement;
  const click = clickButton;
  const type = async (h: RouterTestingHarness, label: string, text: string) => {
    const input = root(h).querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;
    input.value = text;
    input.dispatchEvent(new Event('input'));
    await settle(h);
  };
  const toasts = shownToasts;

  it('"Playlists" sends collectionType=playlist without an offset', async () => {
    const h = await open('/collections');
    await click(h, 'Playlists');
    expect(api.of('GET /velmora/collections').map((c) => c.query)).toEqual([
      { workspaceId: 'w1', limit: '20' },
      { workspaceId: 'w1', collectionType: 'playlist', limit: '20' },
    ]);
  });

  it('a title of spaces sends nothing; a title creates with the description left out', async () => {
    const h = await open('/collections');
    await click(h, 'New Collection');
    await type(h, 'Title', '   ');
    expect(buttonNamed(root(h), 'Create')!.disabled).toBe(true);
    root(h).querySelector('form')!.dispatchEvent(new Event('submit'));
    await settle(h);
    expect(api.of('POST /velmora/collections')).toHaveLength(0);
    await type(h, 'Title', ' Road trip ');
    await click(h, 'Create');
    expect([api.of('POST /velmora/collections').map((c) => c.body), toasts(), root(h).querySelector('form')]).toEqual([
      [{ workspaceId: 'w1', title: 'Road trip', collectionType: 'collection' }],
      ['success: Collection "Road trip" created'],
      null,
    ]);
  });

  it('a member without a title is shown and confirmed by its id', async () => {
    const h = await open('/collections/c1');
    await click(h, 'Projects');
    const rows = [...root(h).querySelectorAll('[aria-label="Projects"] li')].map((li) => labelOf(li));
    expect(rows[1]).toBe('2 p-untitled');
    expect(rows[0]).toMatch(/^1 Music Song A Jan 1/);
    root(h).querySelectorAll<HTMLButtonElement>('[aria-label="Remove from collection"]')[1].click();
    await settle(h);
    expect([confirmations, toasts()]).toEqual([['Remove "p-untitled" from this collection?'], ['success: Project removed']]);
  });

  it.each([
    { status: 404, toast: 'error: Failed to add project' },
    { status: 403, toast: 'error: Failed to add project' },
    { status: 409, toast: 'error: Failed to add project' },
  ])('adding a project by id that fails with $status toasts and keeps the form', async ({ status, toast }) => {
    const h = await open('/collections/c1');
    await click(h, 'Projects');
    await click(h, 'Add Project');
    await type(h, 'Project ID', ' p404 ');
    api.failNext('POST /velmora/collections/c1/projects', status);
    await click(h, 'Add');
    expect([api.of('POST /velmora/collections/c1/projects').map((c) => c.body), toasts(), root(h).querySelector<HTMLInputElement>('[aria-label="Project ID"]')?.value]).toEqual([
      [{ projectId: 'p404' }],
      [toast],
      ' p404 ',
    ]);
  });

  it('saving an edit with an empty description sends null', async () => {
    const h = await open('/collections/c1');
    await click(h, 'Edit');
    await type(h, 'Description', '  ');
    await click(h, 'Save');
    expect([api.of('PATCH /velmora/collections/c1').map((c) => c.body), toasts()]).toEqual([
      [{ title: 'Summer', description: null, collectionType: 'playlist' }],
      ['success: Collection updated'],
    ]);
  });

  it('a read-only user sees no create, edit, delete or remove control', async () => {
    const h = await open('/collections', [['read', 'Collection']]);
    expect([buttonNamed(root(h), 'New Collection'), root(h).querySelector('[aria-label="Delete Summer"]')]).toEqual([undefined, null]);
    await h.navigateByUrl('/collections/c1');
    await settle(h);
    await click(h, 'Projects');
    const labels = [...root(h).querySelectorAll('button')].map((b) => labelOf(b));
    expect(labels.filter((l) => ['Edit', 'Delete', 'Add Project'].includes(l))).toEqual([]);
    expect(root(h).querySelector('[aria-label="Remove from collection"]')).toBeNull();
  });
});
