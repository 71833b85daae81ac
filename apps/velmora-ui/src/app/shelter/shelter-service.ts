import { Injectable, inject, signal } from '@angular/core';
import { toObservable } from '@angular/core/rxjs-interop';
import { filter, firstValueFrom } from 'rxjs';

import { Bridge } from '../bridge/bridge';

/** Whether the application's encrypted store is open, and opening it. */
@Injectable({ providedIn: 'root' })
export class ShelterService {
  private readonly bridge = inject(Bridge);

  readonly ready = signal(false);
  readonly initializing = signal(false);
  readonly error = signal<string | null>(null);

  private readonly ready$ = toObservable(this.ready);
  private opening: Promise<boolean> | null = null;

  /** Resolves once the store is open. */
  whenReady(): Promise<void> {
    if (this.ready()) return Promise.resolve();
    return firstValueFrom(this.ready$.pipe(filter((ready) => ready))).then(() => undefined);
  }

  /** True when the store was opened on this machine before (the marker file exists). */
  async isKeychainAuthorized(): Promise<boolean> {
    try {
      return (await this.bridge.invoke<boolean>('is_keychain_authorized')) === true;
    } catch (e) {
      console.error('[ShelterService] Failed to probe keychain:', e);
      return false;
    }
  }

  /**
   * Opens the store; gives whether it is ready. One `init_shelter` at a time:
   * a call while one is under way gets that call's outcome.
   */
  initialize(): Promise<boolean> {
    this.opening ??= this.open().finally(() => (this.opening = null));
    return this.opening;
  }

  private async open(): Promise<boolean> {
    this.initializing.set(true);
    this.error.set(null);
    try {
      const reply = await this.bridge.invoke<{ ready?: unknown }>('init_shelter');
      this.ready.set(reply?.ready === true);
      this.initializing.set(false);
      return this.ready();
    } catch (e) {
      const text = initErrorText(e);
      console.error('[ShelterService] Initialization failed:', text);
      this.error.set(text);
      this.initializing.set(false);
      return false;
    }
  }
}

function initErrorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return 'Unknown error';
}
