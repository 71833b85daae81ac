import { Injectable, inject, signal } from '@angular/core';

import { AuthService } from '../auth/auth-service';
import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';

export const STORAGE_STATUS_FAILED = 'Velmora could not reach its secure storage.';

/**
 * The start-up session restore. A store whose status cannot be read leaves an
 * error that the root component shows with a Retry button.
 */
@Injectable({ providedIn: 'root' })
export class StartupState {
  private readonly bridge = inject(Bridge);
  private readonly auth = inject(AuthService);

  readonly error = signal<string | null>(null);
  readonly retrying = signal(false);

  async restoreSession(): Promise<void> {
    let ready: boolean;
    try {
      const status = await this.bridge.invoke<{ ready?: unknown }>('get_shelter_status');
      ready = status?.ready === true;
    } catch (e) {
      console.error('[AppConfig] get_shelter_status failed:', errorText(e));
      this.error.set(errorText(e));
      return;
    }
    this.error.set(null);
    if (!ready) {
      console.info('[AppConfig] Skipping auth init — shelter pool not ready yet');
      return;
    }
    await this.auth.initializeAuth();
  }

  async retry(): Promise<void> {
    this.retrying.set(true);
    try {
      await this.restoreSession();
    } finally {
      this.retrying.set(false);
    }
  }
}
