import { Injectable, computed, signal } from '@angular/core';

/**
 * Work that a restart would cut short, such as a running separation: the stem
 * tool holds the guard while a separation runs, and an automatic restart after
 * an update waits until nothing holds it. (A restart the user asks for does
 * not wait.)
 */
@Injectable({ providedIn: 'root' })
export class RestartGuard {
  private readonly holders = signal(0);
  private waiters: (() => void)[] = [];

  /** True while something holds restarts back. */
  readonly held = computed(() => this.holders() > 0);

  /** Holds restarts back until the returned function is called (once; later calls do nothing). */
  hold(): () => void {
    this.holders.update((n) => n + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holders.update((n) => n - 1);
      if (this.holders() === 0) {
        const waiters = this.waiters;
        this.waiters = [];
        for (const resolve of waiters) resolve();
      }
    };
  }

  /** Resolves once nothing holds restarts back (at once when nothing does). */
  whenFree(): Promise<void> {
    if (!this.held()) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }
}
