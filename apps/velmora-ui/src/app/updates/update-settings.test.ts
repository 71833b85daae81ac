import { TestBed } from '@angular/core/testing';

import { FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { visibleText } from '../../testing/dom-text';
import { SWITCHES_UNAVAILABLE, VelUpdateSettings } from './update-settings';
import { UpdateService } from './update-service';

describe('VelUpdateSettings', () => {
  let bridge: FakeBridge;
  let store: Map<string, string>;
  beforeEach(() => {
    store = new Map();
    bridge = new FakeBridge({
      set_setting: ({ key, value }) => {
        store.set(key as string, value as string);
        return null;
      },
      'plugin:updater|check': () => new Promise(() => {}),
    }).install();
  });
  afterEach(() => FakeBridge.uninstall());

  async function section() {
    const updates = TestBed.inject(UpdateService);
    updates.currentVersion.set('0.4.2');
    const fixture = TestBed.createComponent(VelUpdateSettings);
    await fixture.whenStable();
    const el = fixture.nativeElement as HTMLElement;
    const switches = () =>
      [...el.querySelectorAll<HTMLInputElement>('input[role="switch"]')].map((s) => [s.getAttribute('aria-label'), s.checked]);
    const states = () =>
      [...el.querySelectorAll<HTMLInputElement>('input[role="switch"]')].map((s) => ({
        label: s.getAttribute('aria-label'),
        on: s.checked,
        disabled: s.disabled,
      }));
    return { fixture, updates, el, switches, states };
  }

  const text = (el: Element | null) => (el ? visibleText(el) : '');

  it('shows the version and the three choices', async () => {
    const { el, switches } = await section();
    expect(text(el.querySelector('.description'))).toBe('Configure how Velmora handles updates. Current version: v0.4.2');
    expect(text(el.querySelector('.description strong'))).toBe('v0.4.2');
    expect(switches()).toEqual([
      ['Check for updates', true],
      ['Auto-download updates', true],
      ['Auto-install updates', false],
    ]);
    expect([...el.querySelectorAll('.hint')].map(text)).toEqual([
      'Automatically check for new versions on launch',
      'Download updates in the background when available',
      'Install updates automatically and restart when ready',
    ]);
    expect(text(el.querySelector('.status'))).toBe("You're up to date");
  });

  it.each([
    { label: 'Check for updates', key: 'update.check_enabled', value: 'false', name: 'checkEnabled', now: false },
    { label: 'Auto-download updates', key: 'update.auto_download', value: 'false', name: 'autoDownload', now: false },
    { label: 'Auto-install updates', key: 'update.auto_install', value: 'true', name: 'autoInstall', now: true },
  ] as const)('turning "$label" saves $key = $value', async ({ label, key, value, name, now }) => {
    const { fixture, updates, el } = await section();
    (el.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect([...store.entries()]).toEqual([[key, value]]);
    expect(updates.settings()[name]).toBe(now);
  });

  it.each([
    {
      name: 'no update address',
      error: 'Updates are not set up: no update address is set (VELMORA_UPDATE_ENDPOINT)',
      shown: 'Updates are not set up: no update address is set (VELMORA_UPDATE_ENDPOINT)',
    },
    {
      name: 'no verification key',
      error: 'Updates are not set up: No update verification key is set (VELMORA_UPDATER_PUBKEY)',
      shown: 'Updates are not set up: No update verification key is set (VELMORA_UPDATER_PUBKEY)',
    },
    { name: 'an unreachable server', error: 'Could not fetch the update manifest: network error: refused', shown: "You're up to date" },
    { name: 'no release', error: null, shown: "You're up to date" },
  ])('after a check with $name it says "$shown"', async ({ error, shown }) => {
    bridge.commands['plugin:updater|check'] = error === null ? () => null : rejectWith(error);
    const { fixture, updates, el } = await section();
    (el.querySelector('.check button') as HTMLButtonElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect(updates.phase()).toBe('idle');
    expect(text(el.querySelector('.status'))).toBe(shown);
  });

  it('shows the switches off and unavailable while updates are not set up, and keeps the stored choices', async () => {
    bridge.commands['plugin:updater|check'] = rejectWith('Updates are not set up: no update address is set (VELMORA_UPDATE_ENDPOINT)');
    const { fixture, updates, el, states } = await section();
    expect(el.querySelector('.unavailable-note')).toBeNull();
    (el.querySelector('.check button') as HTMLButtonElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect(states()).toEqual([
      { label: 'Check for updates', on: false, disabled: true },
      { label: 'Auto-download updates', on: false, disabled: true },
      { label: 'Auto-install updates', on: false, disabled: true },
    ]);
    expect(text(el.querySelector('.unavailable-note'))).toBe(SWITCHES_UNAVAILABLE);
    expect(el.querySelectorAll('.switch-row.unavailable')).toHaveLength(3);
    // A press on a row changes and saves nothing.
    (el.querySelector('.switch-row') as HTMLElement).click();
    await flushPromises();
    expect([...store.entries()]).toEqual([]);
    expect(updates.settings()).toEqual({ checkEnabled: true, autoDownload: true, autoInstall: false });

    bridge.commands['plugin:updater|check'] = () => null;
    (el.querySelector('.check button') as HTMLButtonElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect(states()).toEqual([
      { label: 'Check for updates', on: true, disabled: false },
      { label: 'Auto-download updates', on: true, disabled: false },
      { label: 'Auto-install updates', on: false, disabled: false },
    ]);
    expect(el.querySelector('.unavailable-note')).toBeNull();
    expect(el.querySelectorAll('.switch-row.unavailable')).toHaveLength(0);
  });

  it('forgets "not set up" once a check gets through', async () => {
    bridge.commands['plugin:updater|check'] = rejectWith('Updates are not set up: no update address is set (VELMORA_UPDATE_ENDPOINT)');
    const { fixture, el } = await section();
    (el.querySelector('.check button') as HTMLButtonElement).click();
    await flushPromises();
    bridge.commands['plugin:updater|check'] = () => null;
    (el.querySelector('.check button') as HTMLButtonElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect(text(el.querySelector('.status'))).toBe("You're up to date");
  });

  it('Check Now checks and says so', async () => {
    const { fixture, el } = await section();
    (el.querySelector('.check button') as HTMLButtonElement).click();
    await fixture.whenStable();
    expect(bridge.count('plugin:updater|check')).toBe(1);
    expect(text(el.querySelector('.status'))).toBe('Checking...');
  });
});
