import { TestBed } from '@angular/core/testing';

import { FakeBridge } from '../../testing/fake-bridge';
import { OvriAiWarmup, WarmupStatus } from '../downloads/warmup-service';
import { isActionReady, warmupFailure, warmupMessage } from './readiness';
import { TIERS, Tier, runtimeHint } from './tiers';

describe('readiness of the action area', () => {
  const ALL: WarmupStatus[] = ['pending', 'in_progress', 'ready', 'failed', 'skipped'];
  let warmup: OvriAiWarmup;

  beforeEach(() => {
    new FakeBridge().install();
    warmup = TestBed.inject(OvriAiWarmup);
  });
  afterEach(() => FakeBridge.uninstall());

  /** Both models' warm-ups as the service holds them; `tier`'s row reads its own. */
  function modelOf(tier: Tier, lite: [WarmupStatus, string], core: [WarmupStatus, string]) {
    warmup.modelTesselLite.set(lite[0]);
    warmup.modelTesselLiteMessage.set(lite[1]);
    warmup.modelTesselCore.set(core[0]);
    warmup.modelTesselCoreMessage.set(core[1]);
    return TIERS[tier].warmup(warmup);
  }

  // For each tier and runtime: the model statuses under which the file button shows.
  it.each([
    { tier: 'lite', runtime: 'auto', readyLite: ['ready'], readyCore: ALL },
    { tier: 'lite', runtime: 'proteus', readyLite: ['ready'], readyCore: ALL },
    { tier: 'lite', runtime: 'alloy', readyLite: ALL, readyCore: ALL },
    { tier: 'core', runtime: 'auto', readyLite: ALL, readyCore: ['ready', 'skipped'] },
    { tier: 'core', runtime: 'vavu', readyLite: ALL, readyCore: ['ready', 'skipped'] },
    { tier: 'core', runtime: 'proteus', readyLite: ALL, readyCore: ['ready', 'skipped'] },
    { tier: 'core', runtime: 'uru', readyLite: ALL, readyCore: ALL },
  ] as { tier: Tier; runtime: string; readyLite: WarmupStatus[]; readyCore: WarmupStatus[] }[])(
    '$tier/$runtime',
    ({ tier, runtime, readyLite, readyCore }) => {
      for (const lite of ALL) {
        for (const core of ALL) {
          const relevant = tier === 'lite' ? readyLite.includes(lite) : readyCore.includes(core);
          const model = modelOf(tier, [lite, ''], [core, '']);
          expect([lite, core, isActionReady(TIERS[tier], runtime, model)]).toEqual([lite, core, relevant]);
        }
      }
    },
  );

  it.each([
    { tier: 'lite', lite: 'in_progress', liteMessage: 'Caching Tessel Lite model...', core: 'pending', coreMessage: '', text: 'Caching Tessel Lite model...' },
    { tier: 'lite', lite: 'failed', liteMessage: 'Cache failed: HTTP 500', core: 'ready', coreMessage: '', text: 'Cache failed: HTTP 500' },
    { tier: 'lite', lite: 'pending', liteMessage: '', core: 'ready', coreMessage: '', text: 'Downloading model...' },
    { tier: 'lite', lite: 'skipped', liteMessage: '', core: 'ready', coreMessage: '', text: 'Downloading model...' },
    { tier: 'lite', lite: 'ready', liteMessage: 'Tessel Lite ready', core: 'in_progress', coreMessage: 'x', text: 'Preparing model...' },
    { tier: 'core', lite: 'ready', liteMessage: '', core: 'in_progress', coreMessage: 'Caching Tessel Core model...', text: 'Caching Tessel Core model...' },
    { tier: 'core', lite: 'ready', liteMessage: '', core: 'in_progress', coreMessage: '', text: 'Downloading model...' },
    { tier: 'core', lite: 'failed', liteMessage: 'y', core: 'failed', coreMessage: 'Cache failed: gone', text: 'Preparing model...' },
    { tier: 'core', lite: 'ready', liteMessage: '', core: 'pending', coreMessage: '', text: 'Preparing model...' },
    { tier: 'core', lite: 'in_progress', liteMessage: 'z', core: 'skipped', coreMessage: 'Not authenticated', text: 'Preparing model...' },
  ] as { tier: Tier; lite: WarmupStatus; liteMessage: string; core: WarmupStatus; coreMessage: string; text: string }[])(
    '$tier with lite $lite and core $core: "$text"',
    ({ tier, lite, liteMessage, core, coreMessage, text }) => {
      expect(warmupMessage(TIERS[tier], modelOf(tier, [lite, liteMessage], [core, coreMessage]))).toBe(text);
    },
  );

  it.each([
    { tier: 'core', lite: 'ready', liteMessage: '', core: 'failed', coreMessage: 'Cache failed: HTTP 401 Unauthorized', failure: 'Cache failed: HTTP 401 Unauthorized' },
    { tier: 'core', lite: 'ready', liteMessage: '', core: 'failed', coreMessage: '', failure: 'The model could not be prepared.' },
    { tier: 'lite', lite: 'failed', liteMessage: 'Cache failed: HTTP 500', core: 'ready', coreMessage: '', failure: 'Cache failed: HTTP 500' },
    { tier: 'lite', lite: 'ready', liteMessage: '', core: 'failed', coreMessage: 'Cache failed: x', failure: null },
    { tier: 'core', lite: 'failed', liteMessage: 'Cache failed: y', core: 'in_progress', coreMessage: '', failure: null },
    { tier: 'core', lite: 'ready', liteMessage: '', core: 'pending', coreMessage: '', failure: null },
  ] as { tier: Tier; lite: WarmupStatus; liteMessage: string; core: WarmupStatus; coreMessage: string; failure: string | null }[])(
    '$tier with lite $lite and core $core fails with $failure',
    ({ tier, lite, liteMessage, core, coreMessage, failure }) => {
      expect(warmupFailure(modelOf(tier, [lite, liteMessage], [core, coreMessage]))).toBe(failure);
    },
  );
});

describe('runtime hints', () => {
  it.each([
    { tier: 'lite', runtime: 'alloy', hint: 'Legacy ONNX runtime (experimental, slow).' },
    { tier: 'lite', runtime: 'uru', hint: 'Default engine. ~52s per song.' },
    { tier: 'core', runtime: 'uru', hint: 'Experimental native engine on the built-in tensor library, running on the CPU.' },
    { tier: 'core', runtime: 'alloy', hint: 'Best available engine for Core.' },
  ] as { tier: Tier; runtime: string; hint: string }[])('$tier/$runtime: $hint', ({ tier, runtime, hint }) => {
    expect(runtimeHint(TIERS[tier], runtime)).toBe(hint);
  });
});
