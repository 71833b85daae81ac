import { ChangeDetectionStrategy, Component, DestroyRef, computed, inject, input, signal } from '@angular/core';

import { ExternalLinks } from '../shared/external-links';
import { PixelIcon } from '../shared/icon';
import { DockItem } from './navigation';

export const DOCK_ZONE_PX = 80;
export const DOCK_LEAVE_MS = 1500;

/**
 * Shortcuts at the bottom edge, slid out of sight until the pointer nears
 * it. Their addresses open in the system's browser; the window stays.
 */
@Component({
  selector: 'pixel-dock',
  imports: [PixelIcon],
  template: `
    <div class="dock" [class.shown]="shown()" role="toolbar" aria-label="Dock" (mouseenter)="enterDock()" (mouseleave)="leaveDock()">
      @for (item of items(); track item.id) {
        <button
          type="button"
          class="dock-item"
          [title]="item.label"
          [attr.aria-label]="item.label"
          (click)="openItem(item)"
          (auxclick)="auxOpen(item, $event)"
        >
          <pixel-icon [name]="item.icon" [provider]="item.provider" size="large" [ariaLabel]="item.label" />
        </button>
      }
    </div>
  `,
  styles: `
    :host {
      position: fixed;
      left: 50%;
      bottom: 0;
      transform: translateX(-50%);
      z-index: 500;
    }
    .dock {
      display: flex;
      gap: 10px;
      padding: 8px 14px;
      border-radius: 14px 14px 0 0;
      background: rgba(17, 24, 39, 0.92);
      border: 1px solid rgba(255, 255, 255, 0.1);
      transform: translateY(calc(100% - 8px));
      transition: transform 0.2s ease;
    }
    .dock.shown {
      transform: translateY(0);
    }
    .dock-item {
      display: inline-flex;
      padding: 6px;
      border: none;
      border-radius: 10px;
      background: none;
      color: inherit;
      cursor: pointer;
    }
    .dock-item:hover {
      background: rgba(255, 255, 255, 0.08);
    }
  `,
  host: { '(document:mousemove)': 'onPointerMove($event)' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PixelDock {
  private readonly links = inject(ExternalLinks);
  private leaveTimer: ReturnType<typeof setTimeout> | null = null;

  readonly items = input<readonly DockItem[]>([]);

  private readonly inBottomZone = signal(false);
  private readonly overDock = signal(false);
  readonly shown = computed(() => this.inBottomZone() || this.overDock());

  constructor() {
    inject(DestroyRef).onDestroy(() => this.stopLeaveTimer());
  }

  onPointerMove(event: MouseEvent): void {
    this.inBottomZone.set(event.clientY >= window.innerHeight - DOCK_ZONE_PX);
  }

  protected enterDock(): void {
    this.stopLeaveTimer();
    this.overDock.set(true);
  }

  protected leaveDock(): void {
    this.overDock.set(false);
    this.stopLeaveTimer();
    this.leaveTimer = setTimeout(() => {
      this.leaveTimer = null;
      if (!this.overDock()) this.inBottomZone.set(false);
    }, DOCK_LEAVE_MS);
  }

  protected openItem(item: DockItem): void {
    if (item.url) void this.links.open(item.url);
  }

  /** A middle click opens the address the same way. */
  protected auxOpen(item: DockItem, event: MouseEvent): void {
    if (event.button !== 1) return;
    event.preventDefault();
    if (item.url) void this.links.open(item.url);
  }

  private stopLeaveTimer(): void {
    if (this.leaveTimer !== null) clearTimeout(this.leaveTimer);
    this.leaveTimer = null;
  }
}
