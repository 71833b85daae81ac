import { TestBed } from '@angular/core/testing';
import { RouterTestingHarness } from '@angular/router/testing';

import { CloudApi, buttonNamed, labelOf, ok, openRoute, setUpCloudScreen, settleRoute, shownToasts, tearDownCloudScreen } from '../../testing/cloud-api';
import { quietConsole } from '../../testing/quiet-console';
import { ToastService } from '../overlays/toast-service';
import { MasterDetailComponent } from './master-detail';
import { StemJob } from './stem-job';
import { JOB_POLL_MS } from './stem-job-poller';

const EDITOR = [
  ['read', 'Master'],
  ['update', 'Master'],
  ['delete', 'Master'],
  ['create', 'Stem'],
] as const;

const master = (id: string, changes: Record<string, unknown> = {}) => ({
  id,
  title: `Master ${id}`,
  status: 'draft',
  createdAt: '2026-01-02T00:00:00Z',
  updatedAt: '2026-01-03T00:00:00Z',
  artifacts: [{ id: 'a1', artifactType: 'source', fileId: 'f-src', label: 'mix.wav' }],
  ...changes,
});

const job = (status: string, progress: number, stems = ['vocals', 'drums']): StemJob => ({
  id: 'j1',
  status,
  progress,
  requestedStems: stems,
  startedAt: '2026-01-02T10:00:00Z',
  completedAt: status === 'completed' ? '2026-01-02T10:05:00Z' : null,
});

describe('MasterDetailComponent', () => {
  let api: CloudApi;
  let m1Jobs: StemJob[][];

  beforeEach(() => {
    quietConsole();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    m1Jobs = [[job('pending', 0)], [job('splitting', 40)], [job('completed', 100)]];
    api = new CloudApi({
      'GET /velmora/masters/m1/detail': () => ok(master('m1')),
      'GET /velmora/masters/m2/detail': () => ok(master('m2')),
      'GET /velmora/masters/m1/stems': () => ok({ data: m1Jobs.length > 1 ? m1Jobs.shift() : m1Jobs[0] }),
      'GET /velmora/masters/m2/stems': () => ok({ data: [job('completed', 100, ['vocals'])] }),
      'POST /velmora/masters/m2/stems': () => ok({}),
    });
    setUpCloudScreen(api, [{ path: 'masters/:id', component: MasterDetailComponent }], { 'plugin:dialog|message': () => true });
  });
  afterEach(tearDownCloudScreen);

  const settle = settleRoute;
  const open = (url: string) => openRoute(api, url, EDITOR);
  async function wait(h: RouterTestingHarness, ms: number) {
    await vi.advanceTimersByTimeAsync(ms);
    await settle(h);
  }
  const root = (h: RouterTestingHarness) => h.routeNativeElement as HTMLElement;
  const jobCalls = (id: string) => api.of(`GET /velmora/masters/${id}/stems`).length;

  it('polls every 8 s while a job is active, shows its progress to completed, then stops', async () => {
    const h = await open('/masters/m1');
    buttonNamed(root(h), 'Stems')!.click();
    await settle(h);
    const seen: [number, string][] = [[jobCalls('m1'), labelOf(root(h).querySelector('[aria-label="Active Jobs"]')!)]];
    await wait(h, JOB_POLL_MS);
    seen.push([jobCalls('m1'), labelOf(root(h).querySelector('[aria-label="Active Jobs"]')!)]);
    await wait(h, JOB_POLL_MS);
    seen.push([jobCalls('m1'), labelOf(root(h).querySelector('[aria-label="Completed"]')!)]);
    await wait(h, JOB_POLL_MS * 4);
    seen.push([jobCalls('m1'), labelOf(root(h).querySelector('[aria-label="Completed"]')!)]);
    expect(seen.map(([n, text]) => [n, text.replace(/Started .*$/, 'Started')])).toEqual([
      [1, 'pending Stems: Vocals, Drums 0% Started'],
      [2, 'splitting Stems: Vocals, Drums 40% Started'],
      [3, expect.stringMatching(/^Vocals, Drums Jan 2, \d+:05 (AM|PM)$/)],
      [3, expect.stringMatching(/^Vocals, Drums/)],
    ]);
  });

  it('opening another master stops the polling of the first; leaving stops it all', async () => {
    m1Jobs = [[job('splitting', 10)]];
    const h = await open('/masters/m1');
    await wait(h, JOB_POLL_MS);
    expect(jobCalls('m1')).toBe(2);
    await h.navigateByUrl('/masters/m2');
    await settle(h);
    expect(labelOf(root(h).querySelector('h1')!)).toBe('Master m2');
    await wait(h, JOB_POLL_MS * 3);
    expect([jobCalls('m1'), jobCalls('m2')]).toEqual([2, 1]);
    await h.navigateByUrl('/masters/m1');
    await settle(h);
    await h.navigateByUrl('/elsewhere');
    await settle(h);
    await wait(h, JOB_POLL_MS * 3);
    expect(jobCalls('m1')).toBe(3);
  });

  it('a failed job load keeps polling', async () => {
    m1Jobs = [[job('splitting', 10)]];
    const h = await open('/masters/m1');
    api.failNext('GET /velmora/masters/m1/stems', 500);
    await wait(h, JOB_POLL_MS);
    await wait(h, JOB_POLL_MS);
    expect(jobCalls('m1')).toBe(3);
  });

  it('a new separation takes the source, marks extracted stems and sends stems, force and source', async () => {
    const h = await open('/masters/m2');
    buttonNamed(root(h), 'Stems')!.click();
    await settle(h);
    buttonNamed(root(h), 'New Separation')!.click();
    await settle(h);
    const overlay = () => document.querySelector('.cdk-overlay-container') as HTMLElement;
    buttonNamed(overlay(), 'mix.wav source')!.click();
    await settle(h);
    await vi.advanceTimersByTimeAsync(500);
    await settle(h);
    const marked = [...overlay().querySelectorAll('li.extracted .name')].map((e) => e.textContent);
    const force = overlay().querySelector<HTMLInputElement>('.force input')!;
    force.click();
    buttonNamed(overlay(), 'Clear')!.click();
    await settle(h);
    const start = buttonNamed(overlay(), 'Start Separation')!;
    expect([marked, start.disabled]).toEqual([['Vocals'], true]);
    (overlay().querySelectorAll<HTMLInputElement>('.stems input')[2]).click();
    await settle(h);
    start.click();
    await settle(h);
    expect([api.of('POST /velmora/masters/m2/stems').map((c) => c.body), TestBed.inject(ToastService).toasts().map((t) => t.message)]).toEqual([
      [{ stems: ['drums'], force: true, sourceFileId: 'f-src' }],
      ['Stem separation job started'],
    ]);
  });

  /** The cover artifact of m1 ("front.png") and m1's cover as the server keeps it. */
  function withCoverArtifact(): { cover: string | null } {
    const state = { cover: null as string | null };
    const artifacts = [...master('m1').artifacts, { id: 'a2', artifactType: 'cover_art', fileId: 'f-cov', label: 'front.png' }];
    api.routes['GET /velmora/masters/m1/detail'] = () => ok(master('m1', { coverFileId: state.cover, artifacts }));
    api.routes['POST /velmora/masters/m1/artifacts'] = (c) => {
      state.cover = (c.body as { fileId: string }).fileId;
      return ok({});
    };
    api.routes['PATCH /velmora/masters/m1'] = (c) => {
      state.cover = (c.body as { coverFileId: string | null }).coverFileId;
      return ok({});
    };
    return state;
  }
  const overlay = () => document.querySelector('.cdk-overlay-container') as HTMLElement;
  const coverButtons = (h: RouterTestingHarness) =>
    [...root(h).querySelectorAll('pixel-cover-art-box button')].map((b) => [b.getAttribute('aria-label'), (b as HTMLButtonElement).disabled]);

  it('cover: the cover artifacts are offered, the pick is stored as the cover artifact, Remove clears it', async () => {
    const state = withCoverArtifact();
    const h = await open('/masters/m1');
    expect(coverButtons(h)).toEqual([['Set cover art', false]]);
    root(h).querySelector<HTMLButtonElement>('[aria-label="Set cover art"]')!.click();
    await settle(h);
    expect([...overlay().querySelectorAll('li button')].map((b) => labelOf(b))).toEqual(['front.png cover_art']);
    const detailLoads = api.of('GET /velmora/masters/m1/detail').length;
    buttonNamed(overlay(), 'front.png cover_art')!.click();
    await settle(h);
    expect([
      api.of('POST /velmora/masters/m1/artifacts').map((c) => c.body),
      api.of('GET /velmora/masters/m1/detail').length - detailLoads,
      coverButtons(h),
    ]).toEqual([[{ fileId: 'f-cov', artifactType: 'cover_art', label: 'Cover Art' }], 1, [['Change cover art', false], ['Remove cover art', false]]]);

    const release = api.hold('PATCH /velmora/masters/m1');
    root(h).querySelector<HTMLButtonElement>('[aria-label="Remove cover art"]')!.click();
    await settle(h);
    const whileBusy = coverButtons(h);
    release();
    await settle(h);
    expect([whileBusy, api.of('PATCH /velmora/masters/m1').map((c) => c.body), state.cover, coverButtons(h), shownToasts()]).toEqual([
      [['Change cover art', true], ['Remove cover art', true]],
      [{ coverFileId: null }],
      null,
      [['Set cover art', false]],
      ['success: Cover art updated', 'success: Cover art removed'],
    ]);
  });

  it('cover: a pick made after another master opened is dropped', async () => {
    withCoverArtifact();
    const h = await open('/masters/m1');
    root(h).querySelector<HTMLButtonElement>('[aria-label="Set cover art"]')!.click();
    await settle(h);
    await h.navigateByUrl('/masters/m2');
    await settle(h);
    buttonNamed(overlay(), 'front.png cover_art')!.click();
    await settle(h);
    expect([labelOf(root(h).querySelector('h1')!), api.calls.filter((c) => c.method !== 'GET' && c.path.startsWith('/velmora/masters')).map((c) => `${c.method} ${c.path}`), shownToasts()]).toEqual([
      'Master m2',
      [],
      [],
    ]);
  });

  it('artifacts: a played file keeps playing across tabs and stops with another master; a removal asks, then reloads', async () => {
    api.routes['GET /velmora/masters/m1/detail'] = () => ok(master('m1', { sourceFileId: 'f-src' }));
    api.routes['POST /velmora/files/f-src/presign-view'] = () => ok({ url: 'blob:mix' });
    api.routes['DELETE /velmora/masters/m1/artifacts/a1'] = () => ok({});
    const h = await open('/masters/m1');
    buttonNamed(root(h), 'Artifacts')!.click();
    await settle(h);
    root(h).querySelector<HTMLButtonElement>('[aria-label="Artifacts"] button[title="Play"]')!.click();
    await settle(h);
    buttonNamed(root(h), 'Overview')!.click();
    await settle(h);
    const playing = [root(h).querySelector('audio')?.getAttribute('src'), labelOf(buttonNamed(root(h), 'Stop')!)];

    buttonNamed(root(h), 'Artifacts')!.click();
    await settle(h);
    const detailLoads = api.of('GET /velmora/masters/m1/detail').length;
    root(h).querySelector<HTMLButtonElement>('[aria-label="Remove mix.wav"]')!.click();
    await settle(h);
    const removed = [api.of('DELETE /velmora/masters/m1/artifacts/a1').length, api.of('GET /velmora/masters/m1/detail').length - detailLoads];

    await h.navigateByUrl('/masters/m2');
    await settle(h);
    expect([playing, removed, root(h).querySelector('audio'), shownToasts()]).toEqual([['blob:mix', 'Stop'], [1, 1], null, ['success: Artifact removed']]);
  });
});
