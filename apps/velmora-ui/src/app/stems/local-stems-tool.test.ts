import { ComponentFixture, TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';

import { textParts } from '../../testing/dom-text';
import { FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { deferred } from '../../testing/fake-player-backend';
import { quietConsole } from '../../testing/quiet-console';
import { settle } from '../../testing/settle';
import { MASTERS_DIR, STEMS_DIR, StemStudio, openStemTool, separateReply } from '../../testing/stem-studio';
import { AnalyticsSink } from '../analytics/analytics-sink';
import { OvriAiWarmup, WarmupStatus } from '../downloads/warmup-service';
import { DevModeService } from '../settings/dev-mode-service';
import { RestartGuard } from '../updates/restart-guard';

/** An element's text with its runs of white space made single. */
function norm(e: Element): string {
  return e.textContent!.replace(/\s+/g, ' ').trim();
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

describe('LocalStemsToolComponent', () => {
  let studio: StemStudio;
  let bridge: FakeBridge;

  beforeEach(() => {
    studio = new StemStudio();
    bridge = new FakeBridge(studio.commands()).install();
    TestBed.configureTestingModule({ providers: [provideRouter([])] });
    quietConsole();
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    const warmup = TestBed.inject(OvriAiWarmup);
    warmup.modelTesselLite.set('ready');
    warmup.modelTesselCore.set('ready');
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
    document.querySelectorAll('.cdk-overlay-container').forEach((e) => e.remove());
  });

  function devMode(on: boolean): void {
    const dev = TestBed.inject(DevModeService);
    dev.setEligible(on);
    dev.active.set(on);
  }

  function el(fixture: ComponentFixture<unknown>): HTMLElement {
    return fixture.nativeElement as HTMLElement;
  }

  function buttons(root: ParentNode, text: string): HTMLButtonElement[] {
    return [...root.querySelectorAll<HTMLButtonElement>('button')].filter((b) => norm(b) === text);
  }

  async function press(fixture: ComponentFixture<unknown>, text: string, root: ParentNode = el(fixture)): Promise<void> {
    const button = buttons(root, text)[0];
    if (!button) throw new Error(`no button "${text}" in: ${textParts(root as Element).join(' | ')}`);
    button.click();
    await settle(fixture);
  }

  /** Chooses /music/blue.wav and confirms the song details as read. */
  async function startDialogRun(fixture: ComponentFixture<unknown>): Promise<void> {
    await press(fixture, 'Choose Audio File & Split');
    await flushPromises(40);
    TestBed.tick();
    await press(fixture, 'Start Separation', document.querySelector('pixel-tessel-confirm-dialog')!);
  }

  function sectionText(fixture: ComponentFixture<unknown>, label: string): string[] | null {
    const section = el(fixture).querySelector(`section[aria-label="${label}"]`);
    return section ? textParts(section) : null;
  }

  function analytics(): [string, Record<string, unknown>][] {
    return TestBed.inject(AnalyticsSink)
      .records()
      .flatMap((r) => (r.kind === 'event' && r.event.startsWith('tessel_') ? [[r.event, r.properties] as [string, Record<string, unknown>]] : []));
  }

  it('opens on the runs, the lite defaults and the drop listener; a tier switch resets the runtime and keeps the model source', async () => {
    devMode(true);
    const fixture = await openStemTool();
    expect(bridge.calls.slice(0, 2).map((c) => [c.cmd, c.args])).toEqual([
      ['list_stems_runs', {}],
      ['tessel_inference_defaults', { tier: 'lite' }],
    ]);
    expect(bridge.listenerCount('drag-drop')).toBe(1);
    expect([...el(fixture).querySelectorAll('[aria-label="Tier"] button')].map(norm)).toEqual(['Tessel Lite Free', 'Tessel Core']);
    expect(textParts(el(fixture).querySelector('.stems')!)).toEqual(['mic', 'vocals', 'piano', 'instrumental']);

    await press(fixture, 'hub Proteus');
    await press(fixture, 'quib');
    await press(fixture, 'Tessel Core');
    const pressed = (group: string) => norm(el(fixture).querySelector(`[aria-label="${group}"] [aria-pressed="true"]`)!);
    expect([pressed('Engine Runtime'), pressed('Model Source'), pressed('Precision')]).toEqual(['Auto', 'quib', 'auto']);
    expect(bridge.calls.filter((c) => c.cmd === 'tessel_inference_defaults').map((c) => c.args)).toEqual([{ tier: 'lite' }, { tier: 'core' }]);
    expect([...el(fixture).querySelectorAll('[aria-label="Engine Runtime"] button')].map(norm)).toEqual([
      'Auto',
      'hub Proteus',
      'bolt Vavu (vibranium)',
      'memory Vavu (Uru)',
    ]);
    await press(fixture, 'bolt Vavu (vibranium)');
    expect(el(fixture).querySelectorAll('.dev-options .hint')[0].textContent).toBe('Native engine on libtorch, running on the CPU.');
    expect((el(fixture).querySelector('select[name="chunkSize"]') as HTMLSelectElement).selectedOptions[0].textContent).toBe('588,800 (~13s) ★');
  });

  it.each([
    { tier: 'lite', runtime: 'auto', lite: 'failed', core: 'ready', shown: ['⚠', 'Cache failed: HTTP 500', 'Retry'] },
    { tier: 'core', runtime: 'auto', lite: 'ready', core: 'pending', shown: ['Preparing model...'] },
    { tier: 'lite', runtime: 'alloy', lite: 'pending', core: 'ready', shown: ['upload_file', 'Choose Audio File & Split', 'or drag & drop an audio file'] },
    { tier: 'core', runtime: 'auto', lite: 'ready', core: 'skipped', shown: ['upload_file', 'Choose Audio File & Split', 'or drag & drop an audio file'] },
    { tier: 'core', runtime: 'proteus', lite: 'ready', core: 'skipped', shown: ['upload_file', 'Choose Audio File & Split', 'or drag & drop an audio file'] },
    { tier: 'core', runtime: 'vavu', lite: 'ready', core: 'in_progress', shown: ['Caching Tessel Core model...'] },
  ] as { tier: 'lite' | 'core'; runtime: string; lite: WarmupStatus; core: WarmupStatus; shown: string[] }[])(
    'tier $tier, runtime $runtime, lite $lite, core $core',
    async ({ tier, runtime, lite, core, shown }) => {
      devMode(true);
      const warmup = TestBed.inject(OvriAiWarmup);
      warmup.modelTesselLite.set(lite);
      warmup.modelTesselLiteMessage.set('Cache failed: HTTP 500');
      warmup.modelTesselCore.set(core);
      warmup.modelTesselCoreMessage.set('Caching Tessel Core model...');
      const fixture = await openStemTool();
      if (tier === 'core') await press(fixture, 'Tessel Core');
      const button = [...el(fixture).querySelectorAll<HTMLButtonElement>('[aria-label="Engine Runtime"] button')].find((b) =>
        norm(b).endsWith(runtime === 'auto' ? 'Auto' : runtime === 'alloy' ? 'Alloy (ONNX)' : runtime === 'vavu' ? 'Vavu (vibranium)' : 'Proteus'),
      )!;
      button.click();
      await settle(fixture);
      const area = el(fixture).querySelector('.drop-zone') ?? el(fixture).querySelector('.warming')!;
      expect(textParts(area)).toEqual(shown);
    },
  );

  it('shows a failed Core warm-up with its reason, and Retry starts the warm-up again', async () => {
    bridge.commands['ovri_ai_warmup'] = () => null;
    const warmup = TestBed.inject(OvriAiWarmup);
    await warmup.start();
    bridge.emit('ovri-ai:warmup', { task: 'model-tessel-core', status: 'failed', message: 'Cache failed: HTTP 401 Unauthorized', percent: 0 });
    const fixture = await openStemTool();
    await press(fixture, 'Tessel Core');
    const failed = el(fixture).querySelector('.warming[role="alert"]')!;
    expect(textParts(failed)).toEqual(['⚠', 'Cache failed: HTTP 401 Unauthorized', 'Retry']);
    expect(failed.querySelector('.vel-spinner')).toBeNull();

    (failed.querySelector('button') as HTMLButtonElement).click();
    await settle(fixture);
    expect(bridge.count('ovri_ai_warmup')).toBe(2);
    expect(textParts(el(fixture).querySelector('.warming[role="status"]')!)).toEqual(['Preparing model...']);

    bridge.emit('ovri-ai:warmup', { task: 'model-tessel-core', status: 'failed', message: 'Cache failed: HTTP 401 again', percent: 0 });
    await settle(fixture);
    expect(textParts(el(fixture).querySelector('.warming[role="alert"]')!)).toEqual(['⚠', 'Cache failed: HTTP 401 again', 'Retry']);
  });

  it('sends the twelve request fields, shows the progress and ends with the player and the past runs', async () => {
    devMode(true);
    studio.onSeparate = () =>
      bridge.emit('stems-progress', { stage: 'engine_selected', percent: 3, displayName: 'Tessel Lite', engine: 'vavu', runtime: 'vavu', compute: 'cpu', tier: 'lite' });
    const fixture = await openStemTool();
    await press(fixture, 'fp16');
    const chunk = el(fixture).querySelector<HTMLSelectElement>('select[name="chunkSize"]')!;
    chunk.value = '294400';
    chunk.dispatchEvent(new Event('change'));
    await startDialogRun(fixture);

    const request = bridge.calls.find((c) => c.cmd === 'tessel_separate')!.args['request'] as Record<string, unknown>;
    expect(Object.keys(request)).toEqual([
      'filePath',
      'artist',
      'songName',
      'tier',
      'mastersDriveId',
      'stemsDriveId',
      'engineRuntime',
      'modelSource',
      'precision',
      'chunkSize',
      'numOverlap',
      'runId',
    ]);
    expect({ ...request, runId: UUID.test(request['runId'] as string) }).toEqual({
      filePath: '/music/blue.wav',
      artist: 'Nina',
      songName: 'Blue',
      tier: 'lite',
      mastersDriveId: null,
      stemsDriveId: null,
      engineRuntime: 'auto',
      modelSource: 'auto',
      precision: 'fp16',
      chunkSize: 294400,
      numOverlap: 2,
      runId: true,
    });
    expect(sectionText(fixture, 'Separation progress')).toEqual([
      'loading_model',
      '0%',
      'Tessel Lite',
      'engine vavu · runtime vavu · compute cpu',
      'Cancel',
    ]);

    bridge.emit('stems-progress', { stage: 'chunk_3_of_10', percent: 39 });
    fixture.detectChanges();
    expect(sectionText(fixture, 'Separation progress')!.slice(0, 2)).toEqual(['Chunk 3 Of 10', '39%']);
    devMode(false);
    fixture.detectChanges();
    expect(sectionText(fixture, 'Separation progress')).toEqual(['Extracting stems...', '39%', 'Tessel Lite', 'Cancel']);

    const runsBefore = bridge.count('list_stems_runs');
    studio.separation!.resolve(separateReply());
    await settle(fixture);
    await settle(fixture);
    expect(sectionText(fixture, 'Separation progress')).toBeNull();
    expect(sectionText(fixture, 'Separation result')!.slice(0, 3)).toEqual([
      'check_circle',
      'Stems extracted successfully',
      'Processed in 41s using Tessel Lite — 16-bit WAV',
    ]);
    expect(bridge.calls.filter((c) => c.cmd === 'list_output_dir').map((c) => c.args)).toEqual([
      { toolName: 'stems', dirPath: STEMS_DIR },
      { toolName: 'stems', dirPath: MASTERS_DIR },
    ]);
    expect(bridge.calls.find((c) => c.cmd === 'player_load_tracks')!.args).toEqual({
      paths: [`${MASTERS_DIR}/blue.wav`, `${STEMS_DIR}/instrumental.wav`, `${STEMS_DIR}/vocals.wav`],
    });
    expect(bridge.count('list_stems_runs') - runsBefore).toBe(2);
    expect(bridge.listenerCount('stems-progress')).toBe(0);
    expect(analytics().map(([event, p]) => [event, p['tier'], p['model'], p['stem_count'] ?? null])).toEqual([
      ['tessel_separation_started', 'lite', 'Tessel Lite', null],
      ['tessel_separation_completed', 'lite', 'Tessel Lite', 2],
    ]);

    await press(fixture, 'Process Another');
    expect(sectionText(fixture, 'Separation result')).toBeNull();
    expect(sectionText(fixture, 'Setup')).not.toBeNull();
    expect(bridge.count('player_stop')).toBe(1);
  });

  it('leaves chunk size and overlap to the application while its defaults are unknown', async () => {
    bridge.commands['tessel_inference_defaults'] = rejectWith('Command tessel_inference_defaults not found');
    const fixture = await openStemTool();
    await startDialogRun(fixture);
    const request = bridge.calls.find((c) => c.cmd === 'tessel_separate')!.args['request'] as Record<string, unknown>;
    expect([request['precision'], request['chunkSize'], request['numOverlap']]).toEqual(['auto', null, null]);
  });

  it('starts the run only once its progress can be heard', async () => {
    const subscribed = deferred<void>();
    const listen = bridge.listen.bind(bridge);
    vi.spyOn(bridge, 'listen').mockImplementation(async (event, handler) => {
      if (event === 'stems-progress') await subscribed.promise;
      return listen(event, handler);
    });
    studio.onSeparate = () => bridge.emit('stems-progress', { stage: 'engine_selected', percent: 3, displayName: 'Tessel Core', engine: 'vavu', runtime: 'vavu', compute: 'cpu', tier: 'core' });
    const fixture = await openStemTool();
    await startDialogRun(fixture);
    expect(bridge.count('tessel_separate')).toBe(0);
    subscribed.resolve();
    await settle(fixture);
    expect(bridge.count('tessel_separate')).toBe(1);
    expect(sectionText(fixture, 'Separation progress')![2]).toBe('Tessel Core');
  });

  it('Cancel sends one local_tessel_cancel; the cancellation marker returns to the setup without showing it', async () => {
    const fixture = await openStemTool();
    await startDialogRun(fixture);
    const runId = (bridge.calls.find((c) => c.cmd === 'tessel_separate')!.args['request'] as { runId: string }).runId;
    const ack = deferred<null>();
    bridge.commands['local_tessel_cancel'] = () => ack.promise;
    const cancel = buttons(el(fixture), 'Cancel')[0];
    cancel.click();
    await settle(fixture);
    expect(cancel.disabled).toBe(true);
    fixture.componentInstance['store'].cancel();
    cancel.click();
    ack.resolve(null);
    await settle(fixture);
    expect(bridge.calls.filter((c) => c.cmd === 'local_tessel_cancel').map((c) => c.args)).toEqual([{ runId }]);
    expect(sectionText(fixture, 'Separation progress')).toEqual(['Cancelling...', 'Tessel Lite']);

    studio.separation!.reject('Separation stopped: __TESSEL_CANCELLED__ after chunk 3');
    await settle(fixture);
    expect(sectionText(fixture, 'Separation failed')).toBeNull();
    expect(sectionText(fixture, 'Separation progress')).toBeNull();
    expect(sectionText(fixture, 'Setup')).not.toBeNull();
    expect(textParts(el(fixture)).some((t) => t.includes('__TESSEL_CANCELLED__'))).toBe(false);
    expect(analytics().at(-1)![1]).toMatchObject({ tier: 'lite', error: 'cancelled', cancelled: true });
  });

  it('holds an automatic restart back while a run is in progress, also one that fails', async () => {
    const guard = TestBed.inject(RestartGuard);
    const fixture = await openStemTool();
    expect(guard.held()).toBe(false);
    await startDialogRun(fixture);
    expect(guard.held()).toBe(true);
    let freed = false;
    void guard.whenFree().then(() => (freed = true));
    await settle(fixture);
    expect(freed).toBe(false);
    studio.separation!.reject('Failed to create stems dir: Permission denied (os error 13)');
    await settle(fixture);
    expect([guard.held(), freed]).toEqual([false, true]);
  });

  it.each([
    'Model loading failed: No model for tessel/lite/vavu',
    'Failed to create stems dir: Permission denied (os error 13)',
    'Secure storage not initialized. Please grant keychain access.',
  ])('shows "%s" as the application wrote it, and Try Again returns to the setup', async (text) => {
    const fixture = await openStemTool();
    await startDialogRun(fixture);
    studio.separation!.reject(text);
    await settle(fixture);
    expect(sectionText(fixture, 'Separation failed')).toEqual(['error', 'Separation failed', text, 'Try Again']);
    expect(analytics().at(-1)).toEqual(['tessel_separation_failed', expect.objectContaining({ tier: 'lite', error: text })]);
    await press(fixture, 'Try Again');
    expect(sectionText(fixture, 'Separation failed')).toBeNull();
    expect(sectionText(fixture, 'Setup')).not.toBeNull();
  });

  describe('dropped files', () => {
    it('three files start one run of the first with the tier\'s split command; no player, no run reload', async () => {
      bridge.commands['local_marlwind_split'] = () => ({
        success: true,
        data: { stems: [{ stemType: 'vocals', label: 'Vocals', path: '/o/vocals.wav', sizeMb: 3 }], outputDir: '/o', durationMs: 65_000, modelUsed: '' },
        error: null,
      });
      const fixture = await openStemTool();
      const runsBefore = bridge.count('list_stems_runs');
      bridge.emit('drag-drop', { paths: ['/m/a.mp3', '/m/b.wav', '/m/c.txt'] });
      await settle(fixture);
      expect(bridge.calls.filter((c) => c.cmd.startsWith('local_')).map((c) => [c.cmd, c.args])).toEqual([
        ['local_marlwind_split', { sourcePath: '/m/a.mp3', engine: 'mdx23c-vocals' }],
      ]);
      expect(sectionText(fixture, 'Separation result')).toEqual([
        'check_circle',
        'Stems extracted successfully',
        'Processed in 1m 5s using Tessel Lite — 16-bit WAV',
        'Process Another',
      ]);
      expect(bridge.count('list_stems_runs')).toBe(runsBefore);
      expect(analytics().at(-1)![1]).toMatchObject({ tier: 'lite', model: 'Tessel Lite', stem_count: 1, duration_ms: 65_000, flow: 'legacy' });
    });

    it('core: a failed envelope without a text shows "Unknown error"; notes.txt shows the format text', async () => {
      bridge.commands['local_bsroformer_split'] = () => ({ success: false, data: null, error: null });
      const fixture = await openStemTool();
      await press(fixture, 'Tessel Core');
      bridge.emit('drag-drop', { paths: ['/m/song.WAV'] });
      await settle(fixture);
      expect(bridge.calls.filter((c) => c.cmd.startsWith('local_')).map((c) => [c.cmd, c.args])).toEqual([
        ['local_bsroformer_split', { sourcePath: '/m/song.WAV' }],
      ]);
      expect(sectionText(fixture, 'Separation failed')![2]).toBe('Unknown error');
      bridge.emit('drag-drop', { paths: ['/m/notes.txt'] });
      await settle(fixture);
      expect(sectionText(fixture, 'Separation failed')![2]).toBe('Unsupported format: .txt. Supported: wav, mp3, flac, ogg, m4a, aac, aiff');
    });

    it('a drop or a file choice during a run is ignored', async () => {
      const fixture = await openStemTool();
      await startDialogRun(fixture);
      bridge.emit('drag-drop', { paths: ['/m/other.wav'] });
      await settle(fixture);
      await fixture.componentInstance['store'].chooseFile(() => Promise.resolve(undefined));
      expect(bridge.commandNames().filter((n) => n === 'tessel_separate' || n.startsWith('local_') || n === 'plugin:dialog|open')).toEqual([
        'plugin:dialog|open',
        'tessel_separate',
      ]);
      expect(sectionText(fixture, 'Separation progress')).not.toBeNull();
    });

    it('a failing open dialog shows its text', async () => {
      bridge.commands['plugin:dialog|open'] = rejectWith('Command plugin:dialog|open not allowed by ACL');
      const fixture = await openStemTool();
      await press(fixture, 'Choose Audio File & Split');
      expect(sectionText(fixture, 'Separation failed')![2]).toBe('Command plugin:dialog|open not allowed by ACL');
    });

    it('stops listening for drops and progress when the screen closes', async () => {
      const fixture = await openStemTool();
      await startDialogRun(fixture);
      fixture.destroy();
      expect([bridge.listenerCount('drag-drop'), bridge.listenerCount('stems-progress')]).toEqual([0, 0]);
    });
  });
});
