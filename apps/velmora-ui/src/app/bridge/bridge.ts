import { DestroyRef, Injectable } from '@angular/core';

import { findShim, VelmoraChannel, VelmoraEvent } from './velmora-shim';

export const NO_BRIDGE_ERROR = 'Desktop bridge not available';

/**
 * The page's only road to the application: named commands with one
 * arguments object, and named events. Desktop mode is decided once, when the
 * service is built.
 */
@Injectable({ providedIn: 'root' })
export class Bridge {
  private readonly shim = findShim();

  /** True when the desktop shell injected its bridge into this page. */
  readonly isDesktop = this.shim !== undefined;

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.shim) return Promise.reject(NO_BRIDGE_ERROR);
    try {
      return this.shim.invoke(cmd, args) as Promise<T>;
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /** Subscribes to an event; resolves with the unsubscribe function. */
  async listen<T = unknown>(event: string, handler: (payload: T, e: VelmoraEvent<T>) => void): Promise<() => void> {
    if (!this.shim) throw NO_BRIDGE_ERROR;
    return this.shim.listen(event, (e) => handler(e.payload as T, e as VelmoraEvent<T>));
  }

  /** Like `listen`, unsubscribing when `destroyRef` is destroyed. */
  async listenUntilDestroyed<T = unknown>(
    event: string,
    destroyRef: DestroyRef,
    handler: (payload: T, e: VelmoraEvent<T>) => void,
  ): Promise<void> {
    let destroyed = false;
    const stopWatching = destroyRef.onDestroy(() => (destroyed = true));
    const unlisten = await this.listen<T>(event, handler);
    stopWatching();
    if (destroyed) {
      unlisten();
      return;
    }
    destroyRef.onDestroy(unlisten);
  }

  /** A channel to pass as a command argument; `onmessage` gets what the command sends through it. */
  channel<T = unknown>(onmessage: (message: T) => void): VelmoraChannel {
    if (!this.shim) throw NO_BRIDGE_ERROR;
    return this.shim.channel((m) => onmessage(m as T));
  }

  convertFileSrc(path: string): string {
    return this.shim ? this.shim.convertFileSrc(path) : path;
  }
}
