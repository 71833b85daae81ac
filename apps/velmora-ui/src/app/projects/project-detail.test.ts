import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import {
  CloudApi,
  buttonNamed,
  clickButton,
  editorOf,
  labelOf,
  ok,
  openRoute,
  setUpCloudScreen,
  settleRoute,
  shownToasts,
  tearDownCloudScreen,
  typeInto,
} from '../../testing/cloud-api';
import { visibleText } from '../../testing/dom-text';
import { quietConsole } from '../../testing/quiet-console';
import { ProjectDetailComponent } from './project-detail';

const EDITOR = editorOf('Project');

const project = (id: string, changes: Record<string, unknown> = {}) => ({
  id,
  title: `Project ${id}`,
  artType: 'music',
  currentPhase: 'production',
  createdAt: '2026-01-02T00:00:00Z',
  updatedAt: '2026-01-03T00:00:00Z',
  children: [],
  sparks: [],
  mastersCount: 0,
  ...changes,
});

describe('ProjectDetailComponent', () => {
  let api: CloudApi;
  let tasks: Record<string, { id: string; title: string; status: string; phase?: string }[]>;

  beforeEach(() => {
    quietConsole();
    tasks = { p1: [{ id: 't1', title: 'Write lyrics', status: 'todo' }], p2: [{ id: 't9', title: 'Child task', status: 'done' }] };
    const projects: Record<string, ReturnType<typeof project>> = {
      p1: project('p1', { children: [{ id: 'p2', title: 'Project p2' }] }),
      p2: project('p2', { parentId: 'p1', currentPhase: 'released' }),
    };
    api = new CloudApi({
      'GET /velmora/projects/p1': () => ok(projects['p1']),
      'GET /velmora/projects/p2': () => ok(projects['p2']),
      'GET /velmora/projects/p1/ancestors': () => ok({ data: [] }),
      'GET /velmora/projects/p2/ancestors': () => ok({ data: [{ id: 'p1', title: 'Project p1' }] }),
      'GET /velmora/projects/p1/tasks': () => ok({ data: tasks['p1'] }),
      'GET /velmora/projects/p2/tasks': () => ok({ data: tasks['p2'] }),
      'GET /velmora/projects/p1/masters': () => ok({ data: [{ id: 'm1', title: 'Linked here', status: 'draft', projectId: 'p1' }], total: 1 }),
      'GET /velmora/projects/p2/masters': () => ok({ data: [], total: 0 }),
      'POST /velmora/projects/p1/tasks': (c) => {
        const body = c.body as { title: string; phase?: string };
        tasks['p1'] = [...tasks['p1'], { id: 't2', status: 'todo', ...body }];
        return ok(tasks['p1'].at(-1));
      },
      'PATCH /velmora/projects/p1/tasks/t1': (c) => {
        tasks['p1'] = tasks['p1'].map((t) => (t.id === 't1' ? { ...t, ...(c.body as object) } : t));
        return ok(tasks['p1'][0]);
      },
      'DELETE /velmora/projects/p1/tasks/t1': () => {
        tasks['p1'] = tasks['p1'].filter((t) => t.id !== 't1');
        return ok(null);
      },
      'GET /velmora/masters': () =>
        ok({
          data: [
            { id: 'm1', title: 'Linked here', status: 'draft', projectId: 'p1' },
            { id: 'm2', title: 'Elsewhere', status: 'draft', projectId: 'p7' },
            { id: 'm3', title: 'Free', status: 'draft', projectId: null },
          ],
          total: 3,
        }),
      'PATCH /velmora/masters/m2': () => ok({}),
    });
    setUpCloudScreen(api, [{ path: 'projects/:id', component: ProjectDetailComponent }], { 'plugin:dialog|message': () => true });
  });
  afterEach(tearDownCloudScreen);

  const open = (url: string, grants: readonly (readonly [string, string])[] = EDITOR) => openRoute(api, url, grants);

  const settle = settleRoute;

  const root = (h: RouterTestingHarness) => h.routeNativeElement as HTMLElement;
  const button = (h: RouterTestingHarness, text: string) => buttonNamed(root(h), text);
  const heading = (h: RouterTestingHarness) => visibleText(root(h).querySelector('h1')!);
  const taskTitles = (h: RouterTestingHarness) => [...root(h).querySelectorAll('[aria-label="Tasks"] li .grow')].map((e) => visibleText(e));
  const toasts = shownToasts;

  it('a sub-project click shows that project: everything reloads for the new id', async () => {
    const h = await open('/projects/p1#tasks');
    expect([heading(h), taskTitles(h)]).toEqual(['Project p1', ['Write lyrics']]);
    button(h, 'Sub-Projects 1')!.click();
    await settle(h);
    button(h, 'Project p2')!.click();
    await settle(h);
    expect(TestBed.inject(Router).url).toBe('/projects/p2');
    button(h, 'Tasks')!.click();
    await settle(h);
    expect([heading(h), taskTitles(h), labelOf(root(h).querySelector('.crumbs')!)]).toEqual([
      'Project p2',
      ['Child task'],
      'Project p1 Project p2',
    ]);
    expect(api.of('GET /velmora/projects/p2/masters')).toHaveLength(1);
  });

  it('a crumb opens the ancestor; a late reply for the page left behind is dropped', async () => {
    const h = await open('/projects/p2');
    const release = api.hold('GET /velmora/projects/p1/tasks');
    button(h, 'Project p1')!.click();
    await settle(h);
    expect(heading(h)).toBe('Project p1');
    // Leave for p2 again while p1's tasks are still due, then let them arrive.
    await h.navigateByUrl('/projects/p2#tasks');
    await settle(h);
    release();
    await settle(h);
    expect([heading(h), taskTitles(h)]).toEqual(['Project p2', ['Child task']]);
  });

  it('#tasks opens Tasks; tasks are added with their phase, change status and are deleted', async () => {
    const h = await open('/projects/p1#tasks');
    expect(root(h).querySelector('[role="tab"][aria-selected="true"]')!.textContent!.trim()).toBe('Tasks');
    button(h, 'Add Task')!.click();
    await settle(h);
    const input = root(h).querySelector<HTMLInputElement>('input[aria-label="Task title"]')!;
    input.value = '  Mix  ';
    input.dispatchEvent(new Event('input'));
    const phase = root(h).querySelector<HTMLSelectElement>('.inline-form select')!;
    phase.value = 'mixing_mastering';
    phase.dispatchEvent(new Event('change'));
    h.detectChanges();
    button(h, 'Add')!.click();
    await settle(h);
    expect(api.of('POST /velmora/projects/p1/tasks').map((c) => c.body)).toEqual([{ title: 'Mix', phase: 'mixing_mastering' }]);
    expect(taskTitles(h)).toEqual(['Write lyrics', 'Mix']);
    expect(root(h).querySelector('input[aria-label="Task title"]')).toBeNull();

    root(h).querySelector<HTMLButtonElement>('[aria-label="Write lyrics"] button[aria-label="Status"]')!.click();
    h.detectChanges();
    expect(button(h, 'Todo')!.disabled).toBe(true);
    button(h, 'Done')!.click();
    await settle(h);
    expect(api.of('PATCH /velmora/projects/p1/tasks/t1').map((c) => c.body)).toEqual([{ status: 'done' }]);
    expect(visibleText(root(h).querySelector('[aria-label="Write lyrics"] pixel-icon')!)).toBe('check_circle');

    root(h).querySelector<HTMLButtonElement>('[aria-label="Write lyrics"] button[aria-label="Delete task"]')!.click();
    await settle(h);
    expect([api.of('DELETE /velmora/projects/p1/tasks/t1').length, taskTitles(h), toasts()]).toEqual([
      1,
      ['Mix'],
      ['success: Task added', 'success: Task deleted'],
    ]);
  });

  it('a 403 on adding a task toasts the failure and keeps the form open', async () => {
    const h = await open('/projects/p1#tasks');
    button(h, 'Add Task')!.click();
    await settle(h);
    const input = root(h).querySelector<HTMLInputElement>('input[aria-label="Task title"]')!;
    input.value = 'Mix';
    input.dispatchEvent(new Event('input'));
    h.detectChanges();
    api.failNext('POST /velmora/projects/p1/tasks', 403);
    button(h, 'Add')!.click();
    await settle(h);
    expect([toasts(), root(h).querySelector<HTMLInputElement>('input[aria-label="Task title"]')?.value]).toEqual([
      ['error: Failed to add task'],
      'Mix',
    ]);
  });

  it('the task form and the master search keep what was typed while another tab is open', async () => {
    const h = await open('/projects/p1#tasks');
    await clickButton(h, 'Add Task');
    await typeInto(h, 'input[aria-label="Task title"]', 'Mix');
    await clickButton(h, 'Masters');
    await clickButton(h, 'Link Master');
    await typeInto(h, 'input[aria-label="Search masters to link"]', 'a');
    await clickButton(h, 'Overview');
    await clickButton(h, 'Tasks');
    expect(root(h).querySelector<HTMLInputElement>('input[aria-label="Task title"]')?.value).toBe('Mix');
    await clickButton(h, 'Masters');
    expect(root(h).querySelector<HTMLInputElement>('input[aria-label="Search masters to link"]')?.value).toBe('a');
  });

  it('on the last phase the phase button reads Completed and is disabled', async () => {
    const h = await open('/projects/p2');
    const b = button(h, 'Completed')!;
    expect([b.disabled, b.title]).toEqual([true, 'Already on final phase']);
    const p1 = await h.navigateByUrl('/projects/p1');
    await settle(h);
    expect(p1).toBeTruthy();
    const advance = button(h, 'Advance Phase')!;
    expect([advance.disabled, advance.title]).toEqual([false, 'Move to Mixing Mastering']);
  });

  it('master search: 1 character sends nothing, "ab" one request after 300 ms; linked here hidden, another project\'s is movable', async () => {
    const h = await open('/projects/p1#masters');
    button(h, 'Link Master')!.click();
    await settle(h);
    vi.useFakeTimers();
    const box = root(h).querySelector<HTMLInputElement>('input[aria-label="Search masters to link"]')!;
    const type = (text: string) => {
      box.value = text;
      box.dispatchEvent(new Event('input'));
    };
    type('a');
    await vi.advanceTimersByTimeAsync(1000);
    expect(api.of('GET /velmora/masters')).toHaveLength(0);
    type('ab');
    await vi.advanceTimersByTimeAsync(299);
    expect(api.of('GET /velmora/masters')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    vi.useRealTimers();
    await settle(h);
    expect(api.of('GET /velmora/masters').map((c) => c.query)).toEqual([{ workspaceId: 'w1', search: 'ab', limit: '20' }]);
    const rows = [...root(h).querySelectorAll('[aria-label="Search results"] li')].map((e) => labelOf(e));
    expect(rows).toEqual(['Elsewhere Already linked', 'Free']);
    (root(h).querySelector('[aria-label="Search results"] li button') as HTMLButtonElement).click();
    await settle(h);
    expect([api.of('PATCH /velmora/masters/m2').map((c) => c.body), toasts()]).toEqual([[{ projectId: 'p1' }], ['success: Linked "Elsewhere"']]);
  });

  it('a read-only user sees no create, edit or delete control', async () => {
    const h = await open('/projects/p1#tasks', [['read', 'Project']]);
    const labels = [...root(h).querySelectorAll('button')].map((b) => labelOf(b));
    expect(labels).toContain('Tasks');
    for (const hidden of ['Advance Phase', 'Delete', 'Add Task']) expect(labels).not.toContain(hidden);
    expect(root(h).querySelector('[aria-label="Set cover art"]')).toBeNull();
    button(h, 'Masters')!.click();
    await settle(h);
    expect([...root(h).querySelectorAll('button')].map((b) => labelOf(b))).not.toContain('Link Master');
  });

  it('cover: a linked master\'s cover artifact is offered with its master, the pick is stored and the loaded lists reload', async () => {
    api.routes['GET /velmora/projects/p1/artifacts'] = () => ok({ data: [] });
    api.routes['GET /velmora/masters/m1/artifacts'] = () => ok({ data: [{ id: 'a9', artifactType: 'cover_art', fileId: 'f-cov', label: 'front.png' }] });
    api.routes['PATCH /velmora/projects/p1'] = () => ok({});
    const h = await open('/projects/p1#artifacts');
    const loads = () => [api.of('GET /velmora/projects/p1').length, api.of('GET /velmora/projects/p1/artifacts').length];
    const before = loads();
    root(h).querySelector<HTMLButtonElement>('[aria-label="Set cover art"]')!.click();
    await settle(h);
    const overlay = document.querySelector('.cdk-overlay-container') as HTMLElement;
    const offered = [...overlay.querySelectorAll('li button')].map((b) => labelOf(b));
    buttonNamed(overlay, 'front.png cover_art (Linked here)')!.click();
    await settle(h);
    expect([offered, api.of('PATCH /velmora/projects/p1').map((c) => c.body), loads().map((n, i) => n - before[i]), toasts()]).toEqual([
      ['front.png cover_art (Linked here)'],
      [{ coverFileId: 'f-cov' }],
      [1, 1],
      ['success: Cover art updated'],
    ]);
  });
});
