import { DestroyRef, Injectable, computed, inject, signal } from '@angular/core';

import { ApiLock } from '../bridge/api-lock';
import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { isSemver, readReleaseNotes } from './release-notes';
import { RestartGuard } from './restart-guard';

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'update-available'
  | 'downloading'
  | 'ready-to-install'
  | 'installing'
  | 'error';

export interface UpdateProgress {
  readonly downloaded: number;
  readonly total: number;
  readonly percent: number;
}

export interface UpdateInfo {
  readonly version: string;
  readonly notes: string;
  readonly date: string;
  readonly currentVersion: string;
  readonly mandatoryUpdate: boolean;
}

export interface UpdateSettings {
  readonly checkEnabled: boolean;
  readonly autoDownload: boolean;
  readonly autoInstall: boolean;
}

export type UpdateSettingName = keyof UpdateSettings;

/** The updater's handle of a release that `check` found. */
interface UpdateHandle {
  readonly rid: number;
  readonly version: unknown;
  readonly date?: string | null;
  readonly body?: string | null;
  readonly currentVersion?: string;
}

/** A message of the download's progress channel. */
type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const SETTING_KEYS: Record<UpdateSettingName, string> = {
  checkEnabled: 'update.check_enabled',
  autoDownload: 'update.auto_download',
  autoInstall: 'update.auto_install',
};
export const LAST_SEEN_VERSION_KEY = 'update.last_seen_version';
export const LOCKED_KEY = 'update.api_locked';
export const LOCKED_SINCE_KEY = 'update.api_locked_since';

export const FIRST_CHECK_DELAY_MS = 5000;
export const CHECK_INTERVAL_MS = 14400 * 1000;

/** Words of a failed check that mean the update server cannot be reached: nothing is shown. */
const UNAVAILABLE_WORDS = ['status code', 'network', 'fetch', 'endpoint'];

/** How the application's updater begins a failed check when no update address or verification key is set. */
export const UPDATES_NOT_SET_UP = 'Updates are not set up';

export const INVALID_VERSION_ERROR = 'The update server offered a release without a valid version';

const DEFAULT_SETTINGS: UpdateSettings = { checkEnabled: true, autoDownload: true, autoInstall: false };
const NO_PROGRESS: UpdateProgress = { downloaded: 0, total: 0, percent: 0 };

/**
 * Keeps the application up to date through the shell's updater: a check 5 s
 * after `init` and every 4 hours, download and install in the background,
 * restart on request (or by itself with auto-install, once no separation
 * holds restarts back). Also the service-API lock that a skipped mandatory
 * release leaves behind; it survives restarts through the settings store, and
 * the service-API tunnel reads it before every request.
 */
@Injectable({ providedIn: 'root' })
export class UpdateService {
  private readonly bridge = inject(Bridge);
  private readonly restartGuard = inject(RestartGuard);

  readonly phase = signal<UpdatePhase>('idle');
  readonly progress = signal<UpdateProgress>(NO_PROGRESS);
  readonly updateInfo = signal<UpdateInfo | null>(null);
  readonly error = signal<string | null>(null);
  readonly settings = signal<UpdateSettings>(DEFAULT_SETTINGS);
  readonly currentVersion = signal('0.0.0');
  /** The API tunnel's lock: raised while the service requires a newer release. */
  readonly apiLocked = inject(ApiLock).locked;
  readonly apiLockedSince = inject(ApiLock).since;
  /** Why this installation cannot look for updates (no update address or key); null when it can. */
  readonly notSetUp = signal<string | null>(null);
  readonly hasUpdate = computed(() => {
    const phase = this.phase();
    return phase === 'update-available' || phase === 'downloading' || phase === 'ready-to-install';
  });

  private pending: UpdateHandle | null = null;
  private firstCheck: ReturnType<typeof setTimeout> | null = null;
  private periodicCheck: ReturnType<typeof setInterval> | null = null;
  private initialized = false;

  constructor() {
    inject(DestroyRef).onDestroy(() => this.stopTimers());
  }

  /** Called once the store is open (by the keychain onboarding). */
  async init(): Promise<void> {
    if (this.initialized) return;
    this.initialized = true;
    try {
      try {
        this.currentVersion.set(await this.bridge.invoke<string>('plugin:app|version'));
      } catch (e) {
        // The lock must hold whatever the version query says: go on regardless.
        console.warn('[UpdateService] Could not read the application version:', errorText(e));
      }
      await this.loadSettings();
      await this.loadLock();
      if (this.settings().checkEnabled) {
        this.firstCheck = setTimeout(() => void this.checkForUpdates(), FIRST_CHECK_DELAY_MS);
      }
      this.periodicCheck = setInterval(() => {
        if (this.settings().checkEnabled && this.phase() === 'idle') void this.checkForUpdates();
      }, CHECK_INTERVAL_MS);
    } catch (e) {
      console.error('[UpdateService] Init failed:', errorText(e));
    }
  }

  /** Looks for a newer release; true when one was found. */
  async checkForUpdates(): Promise<boolean> {
    const phase = this.phase();
    if (phase !== 'idle' && phase !== 'error') return false;
    this.phase.set('checking');
    this.error.set(null);
    let handle: UpdateHandle | null;
    try {
      handle = await this.bridge.invoke<UpdateHandle | null>('plugin:updater|check', {});
    } catch (e) {
      const message = errorText(e);
      if (message.startsWith(UPDATES_NOT_SET_UP)) {
        // Not a failure of this check: the installation has nowhere to look.
        console.warn('[UpdateService] Update check unavailable:', message);
        this.notSetUp.set(message);
        this.phase.set('idle');
      } else if (UNAVAILABLE_WORDS.some((word) => message.includes(word))) {
        console.warn('[UpdateService] Update check unavailable:', message);
        this.phase.set('idle');
      } else {
        this.fail('[UpdateService] Check failed:', message);
      }
      return false;
    }
    this.notSetUp.set(null);
    if (!handle) {
      this.phase.set('idle');
      return false;
    }
    // The version reaches the changelog address and the lock: it must be a version.
    if (!isSemver(handle.version)) {
      this.fail('[UpdateService] Check failed:', INVALID_VERSION_ERROR);
      return false;
    }
    this.pending = handle;
    const { notes, mandatory } = readReleaseNotes(typeof handle.body === 'string' ? handle.body : '');
    this.updateInfo.set({
      version: handle.version,
      notes,
      date: handle.date ?? '',
      currentVersion: handle.currentVersion ?? this.currentVersion(),
      mandatoryUpdate: mandatory,
    });
    this.phase.set('update-available');
    if (this.settings().autoDownload) await this.downloadUpdate();
    return true;
  }

  /** Downloads, verifies and installs the release found; restarts by itself with auto-install. */
  async downloadUpdate(): Promise<void> {
    const handle = this.pending;
    if (!handle || this.phase() !== 'update-available') return;
    this.phase.set('downloading');
    this.progress.set(NO_PROGRESS);
    let downloaded = 0;
    let total = 0;
    const channel = this.bridge.channel<DownloadEvent>((message) => {
      if (message.event === 'Started') {
        total = message.data?.contentLength ?? 0;
      } else if (message.event === 'Progress') {
        downloaded += message.data.chunkLength;
        this.progress.set({ downloaded, total, percent: total > 0 ? Math.round((downloaded / total) * 100) : 0 });
        return;
      } else if (message.event === 'Finished') {
        downloaded = total;
        this.progress.set({ downloaded, total, percent: 100 });
        return;
      }
      this.progress.set({ downloaded, total, percent: 0 });
    });
    try {
      await this.bridge.invoke('plugin:updater|download_and_install', { onEvent: channel, rid: handle.rid });
    } catch (e) {
      this.fail('[UpdateService] Download failed:', errorText(e));
      return;
    } finally {
      channel.close();
    }
    this.phase.set('ready-to-install');
    if (this.settings().autoInstall) {
      // Never in the middle of a separation: wait until nothing holds restarts back.
      await this.restartGuard.whenFree();
      await this.installAndRelaunch();
    }
  }

  /** Restarts into the installed release (it is installed already). */
  async installAndRelaunch(): Promise<void> {
    this.phase.set('installing');
    const version = this.updateInfo()?.version;
    if (version) await this.saveSetting(LAST_SEEN_VERSION_KEY, version);
    if (this.apiLocked()) await this.unlockApi();
    try {
      await this.bridge.invoke('plugin:process|restart');
    } catch (e) {
      this.fail('[UpdateService] Restart failed:', errorText(e));
    }
  }

  /** Saves one of the user's choices; the choice changes even when saving fails. */
  async updateSetting(name: UpdateSettingName, value: boolean): Promise<void> {
    await this.saveSetting(SETTING_KEYS[name], value ? 'true' : 'false');
    this.settings.update((s) => ({ ...s, [name]: value }));
  }

  async lockApi(version: string): Promise<void> {
    this.apiLocked.set(true);
    this.apiLockedSince.set(version);
    await this.saveSetting(LOCKED_KEY, 'true');
    await this.saveSetting(LOCKED_SINCE_KEY, version);
  }

  async unlockApi(): Promise<void> {
    this.apiLocked.set(false);
    this.apiLockedSince.set(null);
    await this.saveSetting(LOCKED_KEY, 'false');
    await this.saveSetting(LOCKED_SINCE_KEY, '');
  }

  private fail(logPrefix: string, message: string): void {
    console.error(logPrefix, message);
    this.error.set(message);
    this.phase.set('error');
  }

  private async loadSettings(): Promise<void> {
    for (const name of Object.keys(SETTING_KEYS) as UpdateSettingName[]) {
      const value = await this.readSetting(SETTING_KEYS[name]);
      if (value !== null) this.settings.update((s) => ({ ...s, [name]: value === 'true' }));
    }
  }

  private async loadLock(): Promise<void> {
    let locked: boolean;
    try {
      locked = await this.bridge.invoke<boolean>('check_update_lock');
    } catch (e) {
      console.warn('[UpdateService] Could not check update lock:', errorText(e));
      return;
    }
    if (!locked) {
      this.apiLocked.set(false);
      this.apiLockedSince.set(null);
      return;
    }
    const since = await this.readSetting(LOCKED_SINCE_KEY);
    this.apiLocked.set(true);
    this.apiLockedSince.set(since);
    console.warn(`[UpdateService] API locked — update to v${since} required`);
  }

  private async readSetting(key: string): Promise<string | null> {
    try {
      return await this.bridge.invoke<string | null>('get_setting', { key });
    } catch {
      return null;
    }
  }

  private async saveSetting(key: string, value: string): Promise<void> {
    try {
      await this.bridge.invoke('set_setting', { key, value });
    } catch (e) {
      console.warn(`[UpdateService] Failed to save setting ${key}:`, errorText(e));
    }
  }

  private stopTimers(): void {
    if (this.firstCheck !== null) clearTimeout(this.firstCheck);
    if (this.periodicCheck !== null) clearInterval(this.periodicCheck);
    this.firstCheck = this.periodicCheck = null;
  }
}
