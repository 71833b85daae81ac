import { TestBed } from '@angular/core/testing';

import { CommandHandler, FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { RestartGuard } from './restart-guard';
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, INVALID_VERSION_ERROR, UpdateService } from './update-service';

const HANDLE = { rid: 7, version: '0.5.0', date: '2026-05-01T10:00:00Z', body: 'Faster stems.', currentVersion: '0.4.2' };

type Message = Record<string, unknown>;

/**
 * The application as the update service sees it: settings in a map, a check
 * that answers `handle`, and a download that sends `messages` through the
 * page's channel before it resolves.
 */
function updaterApp({
  settings = {} as Record<string, string>,
  check = (() => HANDLE) as CommandHandler,
  messages = [] as Message[],
  download = (() => null) as CommandHandler,
} = {}) {
  const store = new Map(Object.entries(settings));
  const writes: [string, string][] = [];
  const bridge: FakeBridge = new FakeBridge({
    'plugin:app|version': () => '0.4.2',
    get_setting: ({ key }) => store.get(key as string) ?? null,
    set_setting: ({ key, value }) => {
      writes.push([key as string, value as string]);
      store.set(key as string, value as string);
      return null;
    },
    check_update_lock: () => store.get('update.api_locked') === 'true',
    'plugin:updater|check': check,
    'plugin:updater|download_and_install': (args) => {
      for (const m of messages) bridge.sendToChannel(args['onEvent'], m);
      return download(args);
    },
    'plugin:process|restart': () => null,
  }).install();
  return { bridge, store, writes };
}

describe('UpdateService', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  async function started(_app: ReturnType<typeof updaterApp>) {
    const updates = TestBed.inject(UpdateService);
    await updates.init();
    return updates;
  }

  it('first start without settings: checks after 5 s, downloads and installs, and waits for the user to restart', async () => {
    const app = updaterApp({ messages: [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 1000 } }, { event: 'Finished' }] });
    const updates = await started(app);
    expect(updates.settings()).toEqual({ checkEnabled: true, autoDownload: true, autoInstall: false });
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS - 1);
    expect(app.bridge.count('plugin:updater|check')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await flushPromises();

    expect(app.bridge.count('plugin:updater|check')).toBe(1);
    const download = app.bridge.calls.find((c) => c.cmd === 'plugin:updater|download_and_install')!;
    expect(download.args['rid']).toBe(7);
    expect(JSON.stringify(download.args['onEvent'])).toMatch(/^"__CHANNEL__:\d+"$/);
    expect(updates.phase()).toBe('ready-to-install');
    expect(updates.progress()).toEqual({ downloaded: 1000, total: 1000, percent: 100 });
    expect(updates.updateInfo()).toEqual({
      version: '0.5.0',
      notes: 'Faster stems.',
      date: '2026-05-01T10:00:00Z',
      currentVersion: '0.4.2',
      mandatoryUpdate: false,
    });
    expect(updates.hasUpdate()).toBe(true);
    expect(app.bridge.count('plugin:process|restart')).toBe(0);
    expect(app.bridge.openChannelCount()).toBe(0);
  });

  it.each([
    { name: 'with a content length', started: { contentLength: 400 }, percents: [25, 75, 100] },
    { name: 'without a content length', started: {}, percents: [0, 0, 100] },
  ])('download progress $name', async ({ started: data, percents }) => {
    const seen: number[] = [];
    const app = updaterApp({ settings: { 'update.auto_download': 'false' } });
    const updates = await started(app);
    await updates.checkForUpdates();
    app.bridge.commands['plugin:updater|download_and_install'] = (args) => {
      app.bridge.sendToChannel(args['onEvent'], { event: 'Started', data });
      for (const chunk of [100, 200]) {
        app.bridge.sendToChannel(args['onEvent'], { event: 'Progress', data: { chunkLength: chunk } });
        seen.push(updates.progress().percent);
      }
      app.bridge.sendToChannel(args['onEvent'], { event: 'Finished' });
      seen.push(updates.progress().percent);
      return null;
    };
    await updates.downloadUpdate();
    expect(seen).toEqual(percents);
    expect(updates.phase()).toBe('ready-to-install');
  });

  it.each([
    { message: 'Could not fetch the update manifest: network error: Could not resolve host', phase: 'idle', error: null },
    { message: 'Could not fetch the update manifest: the server answered with status code 503', phase: 'idle', error: null },
    { message: 'No update endpoint is set (VELMORA_UPDATE_ENDPOINT)', phase: 'idle', error: null },
    { message: 'Failed to fetch', phase: 'idle', error: null },
    {
      message: 'The signed comment of the update does not name version 0.5.0',
      phase: 'error',
      error: 'The signed comment of the update does not name version 0.5.0',
    },
  ])('a check failing with "$message" ends in $phase', async ({ message, phase, error }) => {
    const app = updaterApp({ check: rejectWith(message) });
    const updates = await started(app);
    expect(await updates.checkForUpdates()).toBe(false);
    expect(updates.phase()).toBe(phase);
    expect(updates.error()).toBe(error);
  });

  it.each([
    { name: 'no release', check: () => null, phase: 'idle', error: null, found: false },
    { name: 'a version with a prefix', check: () => ({ ...HANDLE, version: 'v0.5.0' }), phase: 'error', error: INVALID_VERSION_ERROR, found: false },
    { name: 'a version that is a path', check: () => ({ ...HANDLE, version: '../../x' }), phase: 'error', error: INVALID_VERSION_ERROR, found: false },
    { name: 'a mandatory release', check: () => ({ ...HANDLE, body: 'MANDATORY_UPDATE\nFaster.' }), phase: 'update-available', error: null, found: true },
  ])('a check finding $name', async ({ check, phase, error, found }) => {
    const app = updaterApp({ check, settings: { 'update.auto_download': 'false' } });
    const updates = await started(app);
    expect(await updates.checkForUpdates()).toBe(found);
    expect(updates.phase()).toBe(phase);
    expect(updates.error()).toBe(error);
    expect(updates.updateInfo()?.mandatoryUpdate ?? null).toBe(found ? true : null);
    expect(app.bridge.count('plugin:updater|download_and_install')).toBe(0);
  });

  it('a failed download shows its text; Retry checks again from the error', async () => {
    const app = updaterApp({ download: rejectWith('The update signature does not match the package') });
    const updates = await started(app);
    await updates.checkForUpdates();
    expect(updates.phase()).toBe('error');
    expect(updates.error()).toBe('The update signature does not match the package');
    app.bridge.commands['plugin:updater|download_and_install'] = () => null;
    expect(await updates.checkForUpdates()).toBe(true);
    expect(updates.phase()).toBe('ready-to-install');
    expect(updates.error()).toBeNull();
  });

  it('Check Now while a release is pending does nothing', async () => {
    const app = updaterApp({ settings: { 'update.auto_download': 'false' } });
    const updates = await started(app);
    await updates.checkForUpdates();
    expect(await updates.checkForUpdates()).toBe(false);
    expect(app.bridge.count('plugin:updater|check')).toBe(1);
    expect(updates.phase()).toBe('update-available');
  });

  it('checks every 4 hours while idle and enabled, never while a release is pending', async () => {
    const app = updaterApp({ check: () => null });
    const updates = await started(app);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(app.bridge.count('plugin:updater|check')).toBe(2);
    await updates.updateSetting('checkEnabled', false);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(app.bridge.count('plugin:updater|check')).toBe(2);
    await updates.updateSetting('checkEnabled', true);
    app.bridge.commands['plugin:updater|check'] = () => HANDLE;
    app.bridge.commands['plugin:updater|download_and_install'] = () => new Promise(() => {});
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(updates.phase()).toBe('downloading');
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(app.bridge.count('plugin:updater|check')).toBe(3);
  });

  it('with checks turned off nothing is checked at start', async () => {
    const app = updaterApp({ settings: { 'update.check_enabled': 'false' } });
    await started(app);
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS * 2);
    expect(app.bridge.count('plugin:updater|check')).toBe(0);
  });

  it('auto-install restarts once no separation holds restarts back', async () => {
    const app = updaterApp({ settings: { 'update.auto_install': 'true' } });
    const updates = await started(app);
    const release = TestBed.inject(RestartGuard).hold();
    const checked = updates.checkForUpdates();
    await flushPromises(20);
    expect(updates.phase()).toBe('ready-to-install');
    expect(app.bridge.count('plugin:process|restart')).toBe(0);
    release();
    await checked;
    expect(updates.phase()).toBe('installing');
    expect(app.bridge.count('plugin:process|restart')).toBe(1);
    expect(app.writes).toEqual([['update.last_seen_version', '0.5.0']]);
  });

  it('restarting into the update clears the lock, after noting the version', async () => {
    const app = updaterApp({ settings: { 'update.api_locked': 'true', 'update.api_locked_since': '0.5.0' } });
    const updates = await started(app);
    expect([updates.apiLocked(), updates.apiLockedSince()]).toEqual([true, '0.5.0']);
    await updates.checkForUpdates();
    await updates.installAndRelaunch();
    expect(app.writes).toEqual([
      ['update.last_seen_version', '0.5.0'],
      ['update.api_locked', 'false'],
      ['update.api_locked_since', ''],
    ]);
    expect([updates.apiLocked(), updates.apiLockedSince()]).toEqual([false, null]);
    expect(app.bridge.commandNames().slice(-1)).toEqual(['plugin:process|restart']);
  });

  it('a restart that fails shows its text instead of waiting for ever', async () => {
    const app = updaterApp();
    const updates = await started(app);
    await updates.checkForUpdates();
    app.bridge.commands['plugin:process|restart'] = rejectWith('failed to restart /home/u/.local/share/velmora-app/current/bin/velmora: No such file or directory');
    await updates.installAndRelaunch();
    expect(updates.phase()).toBe('error');
    expect(updates.error()).toBe('failed to restart /home/u/.local/share/velmora-app/current/bin/velmora: No such file or directory');
  });

  it('a choice changes even when it cannot be saved', async () => {
    const app = updaterApp();
    const updates = await started(app);
    app.bridge.commands['set_setting'] = rejectWith('DB error: disk I/O error');
    await updates.updateSetting('autoInstall', true);
    expect(updates.settings().autoInstall).toBe(true);
    expect(console.warn).toHaveBeenCalledWith('[UpdateService] Failed to save setting update.auto_install:', 'DB error: disk I/O error');
  });
});
