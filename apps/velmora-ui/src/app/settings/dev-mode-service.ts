import { Injectable, computed, inject, signal } from '@angular/core';

import { isAdminRole } from '../auth/admin-role';
import { Bridge } from '../bridge/bridge';

export const DEV_MODE_KEY = 'dev_mode';
export const DEV_PREFERENCE_PREFIX = 'dev:';

/** The roles that may switch developer mode on. */
export function isDevModeRole(role: string | null | undefined): boolean {
  return isAdminRole(role);
}

/**
 * Developer mode: administrators may switch it on; the switch and the
 * developer preferences live in the application's settings store.
 */
@Injectable({ providedIn: 'root' })
export class DevModeService {
  private readonly bridge = inject(Bridge);

  readonly eligible = signal(false);
  readonly active = signal(false);
  readonly enabled = computed(() => this.eligible() && this.active());

  setEligible(eligible: boolean): void {
    this.eligible.set(eligible);
    if (!eligible) this.active.set(false);
  }

  /** Reads the stored switch; a failure leaves it as it is. */
  async loadState(): Promise<void> {
    try {
      this.active.set((await this.bridge.invoke<string | null>('get_setting', { key: DEV_MODE_KEY })) === 'true');
    } catch {
      // Keeps the current state.
    }
  }

  /** Flips the switch at once and stores it; a failed store keeps the flipped state. */
  async toggle(): Promise<void> {
    const active = !this.active();
    this.active.set(active);
    try {
      await this.bridge.invoke('set_setting', { key: DEV_MODE_KEY, value: active ? 'true' : 'false' });
    } catch {
      // The switch holds for this page.
    }
  }

  /** A developer preference, or `fallback` when developer mode is off or nothing is stored. */
  async getPreference(name: string, fallback: string): Promise<string> {
    if (!this.enabled()) return fallback;
    try {
      const value = await this.bridge.invoke<string | null>('get_setting', { key: DEV_PREFERENCE_PREFIX + name });
      return value ?? fallback;
    } catch {
      return fallback;
    }
  }

  async setPreference(name: string, value: string): Promise<void> {
    try {
      await this.bridge.invoke('set_setting', { key: DEV_PREFERENCE_PREFIX + name, value });
    } catch {
      // Preferences are a convenience; nothing to show.
    }
  }
}
