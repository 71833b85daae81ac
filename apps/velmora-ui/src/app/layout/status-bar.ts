import { ChangeDetectionStrategy, Component, DestroyRef, inject, input, output, signal } from '@angular/core';

import { AuthState } from '../auth/auth-state';
import { PixelIcon } from '../shared/icon';
import { PixelUserMenu } from './user-menu';

const CLOCK_FORMAT: Intl.DateTimeFormatOptions = {
  weekday: 'short',
  month: 'short',
  day: 'numeric',
  hour: 'numeric',
  minute: '2-digit',
};

/** Milliseconds from `now` to the start of the next minute. */
export function msToNextMinute(now: number): number {
  return 60_000 - (now % 60_000);
}

/** The top bar: product, sidebar switch, clock and the user menu. */
@Component({
  selector: 'pixel-status-bar',
  imports: [PixelIcon, PixelUserMenu],
  template: `
    <header class="status-bar">
      <div class="brand">
        <img src="velmora-logo.svg" alt="" width="22" height="22" />
        <span class="name">Velmora</span>
      </div>
      <div class="activity"></div>
      <div class="right">
        <button
          type="button"
          class="sidebar-toggle"
          [title]="sidebarOpen() ? 'Hide primary sidebar' : 'Show primary sidebar'"
          [attr.aria-label]="sidebarOpen() ? 'Hide primary sidebar' : 'Show primary sidebar'"
          (click)="toggleSidebar.emit()"
        >
          <pixel-icon [name]="sidebarOpen() ? 'left_panel_close' : 'left_panel_open'" size="small" />
        </button>
        <time class="clock">{{ clock() }}</time>
        @if (auth.isAuthenticated()) {
          <pixel-user-menu (signOut)="signOut.emit()" />
        }
      </div>
    </header>
  `,
  styles: `
    .status-bar {
      display: flex;
      align-items: center;
      height: 40px;
      padding: 0 12px;
      gap: 12px;
      background: rgba(255, 255, 255, 0.03);
      border-bottom: 1px solid rgba(255, 255, 255, 0.06);
    }
    .brand {
      display: flex;
      align-items: center;
      gap: 8px;
      font-weight: 600;
    }
    .activity {
      flex: 1;
    }
    .right {
      display: flex;
      align-items: center;
      gap: 12px;
    }
    .sidebar-toggle {
      display: inline-flex;
      padding: 4px;
      border: none;
      border-radius: 6px;
      background: none;
      color: inherit;
      cursor: pointer;
    }
    .clock {
      color: var(--text-muted);
      font-size: 12px;
      white-space: nowrap;
    }
  `,
  host: { '(document:visibilitychange)': 'onVisibilityChange()' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelStatusBar {
  protected readonly auth = inject(AuthState);
  private readonly format = new Intl.DateTimeFormat(undefined, CLOCK_FORMAT);
  private tick: ReturnType<typeof setTimeout> | null = null;

  readonly sidebarOpen = input(false);
  readonly toggleSidebar = output<void>();
  readonly signOut = output<void>();

  protected readonly clock = signal('');

  constructor() {
    this.updateClock();
    inject(DestroyRef).onDestroy(() => this.stopClock());
  }

  onVisibilityChange(): void {
    if (document.visibilityState === 'visible') this.updateClock();
  }

  /** Shows the time now and again at the next minute boundary. */
  private updateClock(): void {
    this.stopClock();
    const now = Date.now();
    this.clock.set(this.format.format(now));
    this.tick = setTimeout(() => this.updateClock(), msToNextMinute(now));
  }

  private stopClock(): void {
    if (this.tick !== null) clearTimeout(this.tick);
    this.tick = null;
  }
}
