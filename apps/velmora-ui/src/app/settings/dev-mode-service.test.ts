import { TestBed } from '@angular/core/testing';

import { FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { DevModeService } from './dev-mode-service';

describe('DevModeService', () => {
  let bridge: FakeBridge;
  let settings: Map<string, string>;

  beforeEach(() => {
    settings = new Map();
    bridge = new FakeBridge({
      get_setting: ({ key }) => settings.get(String(key)) ?? null,
      set_setting: ({ key, value }) => void settings.set(String(key), String(value)),
    }).install();
  });
  afterEach(() => FakeBridge.uninstall());

  it.each([
    { stored: 'true', eligible: true, active: true, enabled: true },
    { stored: 'true', eligible: false, active: true, enabled: false },
    { stored: 'false', eligible: true, active: false, enabled: false },
    { stored: 'TRUE', eligible: true, active: false, enabled: false },
    { stored: null, eligible: true, active: false, enabled: false },
  ])('stored $stored, eligible $eligible', async ({ stored, eligible, active, enabled }) => {
    if (stored !== null) settings.set('dev_mode', stored);
    const dev = TestBed.inject(DevModeService);
    dev.setEligible(eligible);
    await dev.loadState();
    expect([dev.active(), dev.enabled()]).toEqual([active, enabled]);
  });

  it('losing eligibility switches it off; toggle flips at once and stores, keeping the flip on failure', async () => {
    const dev = TestBed.inject(DevModeService);
    dev.setEligible(true);
    await dev.toggle();
    expect([dev.active(), settings.get('dev_mode')]).toEqual([true, 'true']);
    dev.setEligible(false);
    expect([dev.active(), dev.enabled()]).toEqual([false, false]);
    bridge.commands['set_setting'] = rejectWith('DB error: locked');
    await dev.toggle();
    expect(dev.active()).toBe(true);
    bridge.commands['get_setting'] = rejectWith('DB error: locked');
    await dev.loadState();
    expect(dev.active()).toBe(true);
  });

  it('preferences: the fallback unless enabled; stored under "dev:" whether enabled or not', async () => {
    const dev = TestBed.inject(DevModeService);
    settings.set('dev:engine', 'onnx');
    expect(await dev.getPreference('engine', 'auto')).toBe('auto');
    await dev.setPreference('chunk', '8');
    expect(settings.get('dev:chunk')).toBe('8');
    dev.setEligible(true);
    dev.active.set(true);
    expect(await dev.getPreference('engine', 'auto')).toBe('onnx');
    expect(await dev.getPreference('missing', 'auto')).toBe('auto');
    bridge.commands['get_setting'] = rejectWith('DB error');
    expect(await dev.getPreference('engine', 'auto')).toBe('auto');
    bridge.commands['set_setting'] = rejectWith('DB error');
    await expect(dev.setPreference('x', 'y')).resolves.toBeUndefined();
  });
});
