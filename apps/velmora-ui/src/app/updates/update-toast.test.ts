import { TestBed } from '@angular/core/testing';

import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { visibleText } from '../../testing/dom-text';
import { VelUpdateToast } from './update-toast';
import { UpdatePhase, UpdateService } from './update-service';

const INFO = { version: '0.5.0', notes: 'Faster stems.', date: '', currentVersion: '0.4.2', mandatoryUpdate: false };

describe('VelUpdateToast', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge({
      'plugin:updater|check': () => null,
      'plugin:updater|download_and_install': () => new Promise(() => {}),
    }).install();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    FakeBridge.uninstall();
    document.querySelectorAll('.cdk-overlay-container').forEach((e) => e.remove());
    vi.restoreAllMocks();
  });

  async function toast(phase: UpdatePhase) {
    const updates = TestBed.inject(UpdateService);
    updates.updateInfo.set(INFO);
    updates.progress.set({ downloaded: 420, total: 1000, percent: 42 });
    updates.error.set('The update signature does not match the package');
    updates.phase.set(phase);
    const fixture = TestBed.createComponent(VelUpdateToast);
    await fixture.whenStable();
    return { fixture, updates, el: fixture.nativeElement as HTMLElement };
  }

  const text = (el: Element | null) => (el ? visibleText(el) : '');
  const buttons = (el: HTMLElement) => [...el.querySelectorAll('button')].map((b) => b.textContent!.trim());

  it.each([
    { phase: 'idle', text: '', buttons: [] },
    { phase: 'checking', text: 'Checking for updates... ×', buttons: ['×'] },
    { phase: 'update-available', text: '🎉 Update available v0.5.0 Download ×', buttons: ['Download', '×'] },
    { phase: 'downloading', text: 'Downloading update... 42% ×', buttons: ['×'] },
    { phase: 'ready-to-install', text: '✅ Update ready v0.5.0 Install & Restart ×', buttons: ['Install & Restart', '×'] },
    { phase: 'installing', text: 'Installing update... ×', buttons: ['×'] },
    {
      phase: 'error',
      text: '⚠️ Update failed The update signature does not match the package Retry ×',
      buttons: ['Retry', '×'],
    },
  ] as const)('$phase', async ({ phase, text: shown, buttons: labels }) => {
    const { el } = await toast(phase);
    expect(text(el)).toBe(shown);
    expect(buttons(el)).toEqual(labels);
    if (phase === 'downloading') expect((el.querySelector('.fill') as HTMLElement).style.width).toBe('42%');
  });

  it('stays closed once dismissed, whatever the phase', async () => {
    const { fixture, updates, el } = await toast('update-available');
    (el.querySelector('button[title="Dismiss"]') as HTMLButtonElement).click();
    await fixture.whenStable();
    expect(text(el)).toBe('');
    for (const phase of ['downloading', 'ready-to-install', 'error'] as const) {
      updates.phase.set(phase);
      await fixture.whenStable();
      expect(text(el)).toBe('');
    }
  });

  it('Retry checks again', async () => {
    bridge.commands['plugin:updater|check'] = () => new Promise(() => {});
    const { fixture, el } = await toast('error');
    (el.querySelector('button') as HTMLButtonElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect(bridge.count('plugin:updater|check')).toBe(1);
    expect(text(el)).toBe('Checking for updates... ×');
  });

  it('Download starts the download and shows its progress', async () => {
    const { fixture, updates, el } = await toast('update-available');
    (updates as unknown as { pending: unknown }).pending = { rid: 3, version: '0.5.0' };
    (el.querySelector('button') as HTMLButtonElement).click();
    await flushPromises();
    await fixture.whenStable();
    expect(bridge.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')?.args['rid']).toBe(3);
    expect(text(el)).toBe('Downloading update... 0% ×');
  });

  it('Install & Restart opens the dialog, 560 px wide', async () => {
    const { fixture, el } = await toast('ready-to-install');
    (el.querySelector('button') as HTMLButtonElement).click();
    await fixture.whenStable();
    const panel = document.querySelector('.vel-update-dialog') as HTMLElement;
    expect(panel).not.toBeNull();
    expect(panel.style.width).toBe('560px');
    expect(panel.querySelector('h2')!.textContent).toBe('Update Available');
  });
});
