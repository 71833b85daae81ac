import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { CloudApi, buttonNamed, clickButton, editorOf, labelOf, ok, openRoute, setUpCloudScreen, settleRoute, shownToasts, tearDownCloudScreen } from '../../testing/cloud-api';
import { quietConsole } from '../../testing/quiet-console';
import { ProjectCreateComponent } from './project-create';
import { ProjectsListComponent } from './projects-list';

const EDITOR = editorOf('Project');

const row = (id: string, title = `P ${id}`) => ({ id, title, artType: 'music', currentPhase: 'production', createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-02T00:00:00Z' });

describe('projects screens', () => {
  let api: CloudApi;

  beforeEach(() => {
    quietConsole();
    api = new CloudApi({ 'GET /velmora/projects': () => ok({ data: [row('p1')], total: 1 }) });
    setUpCloudScreen(
      api,
      [
        { path: 'projects', component: ProjectsListComponent },
        { path: 'projects/new', component: ProjectCreateComponent },
      ],
      { 'plugin:dialog|message': () => true },
    );
  });
  afterEach(tearDownCloudScreen);

  const open = (url: string, grants: readonly (readonly [string, string])[] = EDITOR) => openRoute(api, url, grants);
  const settle = settleRoute;
  const root = (h: RouterTestingHarness) => h.routeNativeElement as HTMLElement;
  const click = clickButton;
  const choose = async (h: RouterTestingHarness, label: string, value: string) => {
    const select = root(h).querySelector<HTMLSelectElement>(`select[aria-label="${label}"]`)!;
    select.value = value;
    select.dispatchEvent(new Event('change'));
    await settle(h);
  };
  const type = async (h: RouterTestingHarness, selector: string, text: string) => {
    const input = root(h).querySelector<HTMLInputElement>(selector)!;
    input.value = text;
    input.dispatchEvent(new Event('input'));
    await settle(h);
  };
  const lastQuery = () => api.of('GET /velmora/projects').at(-1)!.query;
  const toasts = shownToasts;

  it('tabs, phase, root-only and sort reach the request', async () => {
    const h = await open('/projects');
    const base = { workspaceId: 'w1', limit: '20' };
    expect(lastQuery()).toEqual({ ...base, orderBy: 'updatedAt', orderDir: 'desc' });
    const steps: [() => Promise<void>, Record<string, string>][] = [
      [() => click(h, 'Photo'), { artType: 'photo', orderBy: 'updatedAt', orderDir: 'desc' }],
      [() => choose(h, 'Phase', 'shooting'), { artType: 'photo', phase: 'shooting', orderBy: 'updatedAt', orderDir: 'desc' }],
      [() => click(h, 'All Levels'), { parentId: 'null', artType: 'photo', phase: 'shooting', orderBy: 'updatedAt', orderDir: 'desc' }],
      [() => click(h, 'Updated'), { parentId: 'null', artType: 'photo', phase: 'shooting', orderBy: 'updatedAt', orderDir: 'asc' }],
      [() => click(h, 'Title'), { parentId: 'null', artType: 'photo', phase: 'shooting', orderBy: 'title', orderDir: 'desc' }],
      [() => type(h, 'input[type="search"]', 'demo'), { parentId: 'null', artType: 'photo', phase: 'shooting', search: 'demo', orderBy: 'title', orderDir: 'desc' }],
      [() => click(h, 'Music'), { parentId: 'null', artType: 'music', search: 'demo', orderBy: 'title', orderDir: 'desc' }],
    ];
    for (const [act, query] of steps) {
      await act();
      expect(lastQuery()).toEqual({ ...base, ...query });
    }
    expect([...root(h).querySelectorAll<HTMLOptionElement>('select[aria-label="Phase"] option')].map((o) => o.textContent!.trim())).toHaveLength(8);
    await click(h, 'All');
    expect(root(h).querySelector('select[aria-label="Phase"]')).toBeNull();
  });

  it('a late reply of a replaced load is dropped', async () => {
    const h = await open('/projects');
    api.routes['GET /velmora/projects'] = (c) => ok({ data: [row('x', c.query['artType'] ?? 'all')], total: 1 });
    const release = api.hold('GET /velmora/projects');
    await click(h, 'Video');
    await click(h, 'Short');
    release();
    await settle(h);
    expect([...root(h).querySelectorAll('article h3')].map((e) => e.textContent)).toEqual(['short']);
  });

  it('a delete that empties the last page steps back a page', async () => {
    let rows = Array.from({ length: 21 }, (_, i) => row(`p${i + 1}`));
    api.routes['GET /velmora/projects'] = (c) => ok({ data: rows.slice(Number(c.query['offset'] ?? 0), Number(c.query['offset'] ?? 0) + 20), total: rows.length });
    api.routes['DELETE /velmora/projects/p21'] = () => ((rows = rows.slice(0, 20)), ok(null));
    const h = await open('/projects');
    root(h).querySelector<HTMLButtonElement>('[aria-label="Next page"]')!.click();
    await settle(h);
    expect(labelOf(root(h).querySelector('.pager')!)).toBe('Page 2 of 2');
    root(h).querySelector<HTMLButtonElement>('article button[aria-label="Actions"]')!.click();
    await settle(h);
    await click(h, 'Delete');
    expect([root(h).querySelectorAll('article').length, api.of('GET /velmora/projects').map((c) => c.query['offset'] ?? '-'), toasts()]).toEqual([
      20,
      ['-', '20', '20', '-'],
      ['success: Project deleted'],
    ]);
  });

  it.each([
    [400, 'error: Failed to load projects'],
    [403, 'error: Failed to load projects'],
    [500, 'error: Failed to load projects'],
  ])('a failed load (%i) shows the error view and keeps the filters', async (status, toast) => {
    const h = await open('/projects');
    await click(h, 'Photo');
    api.failNext('GET /velmora/projects', status);
    await choose(h, 'Phase', 'editing');
    expect([labelOf(root(h).querySelector('.empty')!), toasts(), root(h).querySelector<HTMLSelectElement>('select[aria-label="Phase"]')!.value]).toEqual([
      'Something went wrong Failed to load projects Retry',
      [toast],
      'editing',
    ]);
    await click(h, 'Retry');
    expect(lastQuery()).toEqual({ workspaceId: 'w1', artType: 'photo', phase: 'editing', limit: '20', orderBy: 'updatedAt', orderDir: 'desc' });
  });

  it('a read-only user sees no New Project and no Edit or Delete in the card menu', async () => {
    const h = await open('/projects', [['read', 'Project']]);
    expect(buttonNamed(root(h), 'New Project')).toBeUndefined();
    root(h).querySelector<HTMLButtonElement>('article button[aria-label="Actions"]')!.click();
    await settle(h);
    expect([...root(h).querySelectorAll('[role="menuitem"]')].map((b) => labelOf(b))).toEqual(['View']);
  });

  it('New Project on a tab opens creation on its second step with the type chosen', async () => {
    const h = await open('/projects');
    await click(h, 'Digital Art');
    await click(h, 'New Project');
    expect(TestBed.inject(Router).url).toBe('/projects/new?artType=digital_art');
    expect(labelOf(root(h).querySelector('.stepper [aria-current="step"]')!)).toBe('Basic Info');
  });

  describe('creation', () => {
    beforeEach(() => {
      api.routes['GET /velmora/sparks/s1'] = () => ok({ id: 's1', title: 'Hum idea', content: { type: 'markdown', text: 'la la' } });
      api.routes['POST /velmora/projects'] = (c) => ok({ id: 'new1', ...(c.body as object) });
      api.routes['POST /velmora/projects/new1/sparks'] = () => ({ status: 500, body: { message: 'boom' } });
    });

    it('from a spark: carries sourceSparkId and opens the project even when the link fails', async () => {
      const h = await open('/projects/new?sparkId=s1&parentId=p0');
      await click(h, 'Video');
      await click(h, 'Next');
      expect(root(h).querySelector<HTMLInputElement>('input[aria-label="Project Title"]')!.value).toBe('Hum idea');
      await click(h, 'Next');
      const date = root(h).querySelector<HTMLInputElement>('input[type="date"]')!;
      date.value = '2026-03-05';
      date.dispatchEvent(new Event('change'));
      await click(h, 'Next');
      expect(labelOf(root(h).querySelector('.review dl')!)).toContain('Target Release Mar 5, 2026');
      await click(h, 'Create Project');
      expect([api.of('POST /velmora/projects').map((c) => c.body), api.of('POST /velmora/projects/new1/sparks').map((c) => c.body)]).toEqual([
        [{ workspaceId: 'w1', title: 'Hum idea', artType: 'video', description: 'la la', targetReleaseDate: '2026-03-05', parentId: 'p0', metadata: { sourceSparkId: 's1' } }],
        [{ sparkId: 's1' }],
      ]);
      expect([TestBed.inject(Router).url, toasts()]).toEqual(['/projects/new1', ['success: Project created successfully']]);
    });

    it('a title of 256 characters cannot pass the second step; a 403 on create keeps the page', async () => {
      const h = await open('/projects/new?artType=music');
      await type(h, 'input[aria-label="Project Title"]', 'x'.repeat(256));
      expect(buttonNamed(root(h), 'Next')!.disabled).toBe(true);
      await type(h, 'input[aria-label="Project Title"]', 'Song');
      await click(h, 'Next');
      await click(h, 'Next');
      api.failNext('POST /velmora/projects', 403);
      await click(h, 'Create Project');
      expect([TestBed.inject(Router).url, toasts(), buttonNamed(root(h), 'Create Project')!.disabled]).toEqual([
        '/projects/new?artType=music',
        ['error: Failed to create project'],
        false,
      ]);
    });
  });
});
