import { TestBed } from '@angular/core/testing';

import { FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { OvriAiWarmup, WARMUP_EVENT } from './warmup-service';

describe('OvriAiWarmup', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    bridge = new FakeBridge({ ovri_ai_warmup: () => null }).install();
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  function snapshot(w: OvriAiWarmup) {
    return {
      proteus: [w.proteusRuntime(), w.proteusMessage()],
      lite: [w.modelTesselLite(), w.modelTesselLiteMessage(), w.modelTesselLitePercent()],
      core: [w.modelTesselCore(), w.modelTesselCoreMessage(), w.modelTesselCorePercent()],
      derived: [w.liteModelReady(), w.coreModelReady(), w.anyInProgress(), w.allDone(), w.tesselLiteReady(), w.tesselCoreReady()],
    };
  }

  it('subscribes before it starts the warm-up, and only once per page', async () => {
    const warmup = TestBed.inject(OvriAiWarmup);
    bridge.commands['ovri_ai_warmup'] = () => {
      expect(bridge.listenerCount(WARMUP_EVENT)).toBe(1);
      return null;
    };
    await Promise.all([warmup.start(), warmup.start()]);
    await warmup.start();
    expect(bridge.commandNames()).toEqual(['ovri_ai_warmup']);
    expect(bridge.listenerCount(WARMUP_EVENT)).toBe(1);
  });

  it.each([
    {
      name: 'Lite downloading',
      events: [{ task: 'model-tessel-lite', status: 'in_progress', message: 'Downloading', percent: 40 }],
      expected: {
        proteus: ['pending', ''],
        lite: ['in_progress', 'Downloading', 40],
        core: ['pending', '', 0],
        derived: [false, false, true, false, false, false],
      },
    },
    {
      name: 'Core skipped, Lite ready',
      events: [
        { task: 'model-tessel-lite', status: 'ready', message: 'Cached', percent: 100 },
        { task: 'model-tessel-core', status: 'skipped', message: 'Not authenticated', percent: 0 },
        { task: 'proteus-runtime', status: 'skipped', message: 'Not installed', percent: 0 },
      ],
      expected: {
        proteus: ['skipped', 'Not installed'],
        lite: ['ready', 'Cached', 100],
        core: ['skipped', 'Not authenticated', 0],
        derived: [true, false, false, true, true, true],
      },
    },
    {
      name: 'an unknown task changes nothing',
      events: [{ task: 'model-other', status: 'ready', message: 'x', percent: 100 }],
      expected: {
        proteus: ['pending', ''],
        lite: ['pending', '', 0],
        core: ['pending', '', 0],
        derived: [false, false, false, false, false, false],
      },
    },
  ])('events: $name', async ({ events, expected }) => {
    const warmup = TestBed.inject(OvriAiWarmup);
    await warmup.start();
    for (const e of events) bridge.emit(WARMUP_EVENT, e);
    expect(snapshot(warmup)).toEqual(expected);
    expect(console.info).toHaveBeenCalledWith(
      `[OvriAiWarmup] ${events[0].task}: ${events[0].status} — ${events[0].message} (${events[0].percent}%)`,
    );
  });

  it('refreshStatus sets the statuses and keeps messages and percents; a failure is logged', async () => {
    const warmup = TestBed.inject(OvriAiWarmup);
    await warmup.start();
    bridge.emit(WARMUP_EVENT, { task: 'model-tessel-core', status: 'in_progress', message: 'Fetching', percent: 60 });
    bridge.commands['ovri_ai_warmup_status'] = () => ({ proteusRuntime: 'skipped', modelTesselLite: 'ready', modelTesselCore: 'ready' });
    await warmup.refreshStatus();
    expect(snapshot(warmup).core).toEqual(['ready', 'Fetching', 60]);
    expect([warmup.proteusRuntime(), warmup.modelTesselLite()]).toEqual(['skipped', 'ready']);
    bridge.commands['ovri_ai_warmup_status'] = rejectWith('boom');
    await warmup.refreshStatus();
    expect(console.error).toHaveBeenCalledWith('[OvriAiWarmup] Failed to get status:', 'boom');
    expect(snapshot(warmup).core).toEqual(['ready', 'Fetching', 60]);
  });

  it('a failed start is logged; without the event module it counts the models as usable', async () => {
    bridge.commands['ovri_ai_warmup'] = rejectWith('Command ovri_ai_warmup not found');
    await TestBed.inject(OvriAiWarmup).start();
    await flushPromises();
    expect(console.error).toHaveBeenCalledWith('[OvriAiWarmup] Failed to start warmup:', 'Command ovri_ai_warmup not found');

    FakeBridge.uninstall();
    TestBed.resetTestingModule();
    const warmup = TestBed.inject(OvriAiWarmup);
    await warmup.start();
    expect([warmup.proteusRuntime(), warmup.modelTesselLite(), warmup.modelTesselCore()]).toEqual(['ready', 'ready', 'skipped']);
  });

  it.each([
    { name: 'a started warm-up', reply: null, core: ['pending', ''] },
    { name: 'a refused start', reply: 'store closed', core: ['failed', 'Warm-up could not start: store closed'] },
  ])('Retry after a failed Core warm-up with $name', async ({ reply, core }) => {
    const warmup = TestBed.inject(OvriAiWarmup);
    await warmup.start();
    bridge.emit(WARMUP_EVENT, { task: 'model-tessel-lite', status: 'ready', message: 'Tessel Lite ready', percent: 100 });
    bridge.emit(WARMUP_EVENT, { task: 'model-tessel-core', status: 'failed', message: 'Cache failed: HTTP 401', percent: 0 });
    await flushPromises();
    if (reply !== null) bridge.commands['ovri_ai_warmup'] = rejectWith(reply);
    await warmup.retry();
    expect(bridge.count('ovri_ai_warmup')).toBe(2);
    expect([warmup.modelTesselCore(), warmup.modelTesselCoreMessage()]).toEqual(core);
    expect([warmup.modelTesselLite(), warmup.modelTesselLiteMessage()]).toEqual(['ready', 'Tessel Lite ready']);
  });
});
