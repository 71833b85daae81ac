import { Dialog } from '@angular/cdk/dialog';
import { ApplicationRef } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { visibleText } from '../../testing/dom-text';
import { MANDATORY_TEXT, NO_NOTES_TEXT, OFFLINE_WARNING_TEXT, VelUpdateDialog } from './update-dialog';
import { UpdateInfo, UpdateService } from './update-service';

const INFO: UpdateInfo = {
  version: '0.5.0-rc.1',
  notes: '<p>Faster <a href="https://velmora.example/blog">stems</a>.</p>',
  date: '',
  currentVersion: '0.4.2',
  mandatoryUpdate: false,
};

describe('VelUpdateDialog', () => {
  let bridge: FakeBridge;
  let writes: [string, string][];
  beforeEach(() => {
    writes = [];
    bridge = new FakeBridge({
      set_setting: ({ key, value }) => {
        writes.push([key as string, value as string]);
        return null;
      },
      'plugin:opener|open_url': () => null,
      'plugin:process|restart': () => null,
    }).install();
  });
  afterEach(() => {
    TestBed.inject(Dialog).closeAll();
    FakeBridge.uninstall();
    document.querySelectorAll('.cdk-overlay-container').forEach((e) => e.remove());
  });

  async function open(info: Partial<UpdateInfo> = {}) {
    const ref = TestBed.inject(Dialog).open(VelUpdateDialog, { data: { ...INFO, ...info } });
    let closed = false;
    ref.closed.subscribe(() => (closed = true));
    await settle();
    const panel = document.querySelector('vel-update-dialog') as HTMLElement;
    return { panel, isClosed: () => closed };
  }

  async function settle() {
    await flushPromises();
    await TestBed.inject(ApplicationRef).whenStable();
  }

  const buttons = (panel: HTMLElement) => [...panel.querySelectorAll('footer button')].map((b) => b.textContent!.trim());
  const press = async (panel: HTMLElement, label: string) => {
    const button = [...panel.querySelectorAll('button')].find((b) => b.textContent!.trim() === label)!;
    button.click();
    await settle();
  };
  const text = (el: Element | null) => (el ? visibleText(el) : '');

  it('shows both versions, the notes and the changelog link', async () => {
    const { panel } = await open();
    expect(text(panel.querySelector('h2'))).toBe('Update Available');
    expect(text(panel.querySelector('.versions'))).toBe('Current v0.4.2 → New v0.5.0-rc.1');
    expect(panel.querySelector('.notes')!.textContent).toBe('Faster stems.');
    const changelog = panel.querySelector('a.changelog') as HTMLAnchorElement;
    expect(changelog.getAttribute('href')).toBe('https://velmora.tarnic.example/changelog/v0.5.0-rc.1');
    expect(text(changelog)).toBe('View full changelog on velmora.tarnic.example →');
    expect(panel.querySelector('.mandatory')).toBeNull();
    expect(buttons(panel)).toEqual(['Later', 'Install & Restart']);
  });

  it('opens links outside the window', async () => {
    const { panel } = await open();
    (panel.querySelector('.notes a') as HTMLAnchorElement).click();
    (panel.querySelector('a.changelog') as HTMLAnchorElement).click();
    await settle();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args['url'])).toEqual([
      'https://velmora.example/blog',
      'https://velmora.tarnic.example/changelog/v0.5.0-rc.1',
    ]);
  });

  it.each([
    { name: 'empty notes', notes: '', shown: NO_NOTES_TEXT, html: NO_NOTES_TEXT },
    {
      name: 'notes with an image handler and a script',
      notes: 'Safe<img src="x" onerror="window.__ran=1"><script>window.__ran=2</script> text',
      shown: 'Safe text',
      html: 'Safe text',
    },
  ])('$name', async ({ notes, shown, html }) => {
    const { panel } = await open({ notes });
    const box = panel.querySelector('.notes') as HTMLElement;
    expect(box.textContent).toBe(shown);
    expect(box.innerHTML).toBe(html);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it('a mandatory release skipped and confirmed locks the service API, then closes', async () => {
    const { panel, isClosed } = await open({ mandatoryUpdate: true });
    expect(text(panel.querySelector('.mandatory'))).toBe(`⚠️ ${MANDATORY_TEXT}`);
    expect(buttons(panel)).toEqual(['Skip anyway', 'Install & Restart']);

    await press(panel, 'Skip anyway');
    expect(text(panel.querySelector('.offline-warning'))).toBe(OFFLINE_WARNING_TEXT);
    expect(buttons(panel)).toEqual(['I understand, go offline', 'Install & Restart']);
    expect(writes).toEqual([]);

    await press(panel, 'I understand, go offline');
    expect(writes).toEqual([
      ['update.api_locked', 'true'],
      ['update.api_locked_since', '0.5.0-rc.1'],
    ]);
    const updates = TestBed.inject(UpdateService);
    expect([updates.apiLocked(), updates.apiLockedSince()]).toEqual([true, '0.5.0-rc.1']);
    expect(isClosed()).toBe(true);
  });

  it.each([
    { name: 'the close button after Skip anyway', skip: true, close: '×', locks: true },
    { name: 'the close button without Skip anyway', skip: false, close: '×', locks: false },
  ])('a mandatory release closed with $name', async ({ skip, close, locks }) => {
    const { panel, isClosed } = await open({ mandatoryUpdate: true });
    if (skip) await press(panel, 'Skip anyway');
    await press(panel, close);
    expect(writes.length > 0).toBe(locks);
    expect(TestBed.inject(UpdateService).apiLocked()).toBe(locks);
    expect(isClosed()).toBe(true);
  });

  it('Later closes without a lock; Install & Restart closes and restarts', async () => {
    const first = await open();
    await press(first.panel, 'Later');
    expect(first.isClosed()).toBe(true);
    expect(writes).toEqual([]);

    const second = await open();
    await press(second.panel, 'Install & Restart');
    expect(second.isClosed()).toBe(true);
    expect(bridge.count('plugin:process|restart')).toBe(1);
    expect(TestBed.inject(UpdateService).phase()).toBe('installing');
  });
});
