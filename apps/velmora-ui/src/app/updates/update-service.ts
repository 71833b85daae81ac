import { Injectable, inject, signal } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'update-available'
  | 'downloading'
  | 'ready-to-install'
  | 'installing'
  | 'error';

const LOCKED_KEY = 'update.api_locked';
const LOCKED_SINCE_KEY = 'update.api_locked_since';

/**
 * The application's version and the service-API lock that a skipped mandatory
 * release leaves behind. The lock survives restarts through the settings
 * store; the service-API tunnel reads it before every request.
 */
@Injectable({ providedIn: 'root' })
export class UpdateService {
  private readonly bridge = inject(Bridge);

  readonly phase = signal<UpdatePhase>('idle');
  readonly currentVersion = signal('0.0.0');
  readonly apiLocked = signal(false);
  readonly apiLockedSince = signal<string | null>(null);

  /** Called once the store is open (by the keychain onboarding). */
  async init(): Promise<void> {
    try {
      this.currentVersion.set(await this.bridge.invoke<string>('plugin:app|version'));
    } catch (e) {
      // The lock must hold whatever the version query says: load it regardless.
      console.warn('[UpdateService] Could not read the application version:', errorText(e));
    }
    await this.loadLock();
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
}
