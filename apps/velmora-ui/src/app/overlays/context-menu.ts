import { Location } from '@angular/common';
import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { DevModeService } from '../settings/dev-mode-service';
import { contextMenuPosition } from './context-menu-position';

/** Replaces the web view's own right-click menu: Back, Reload and, for administrators, Inspect Element. */
@Component({
  selector: 'vel-context-menu',
  template: `
    @if (visible()) {
      <div class="context-menu vel-menu" role="menu" [style.left.px]="x()" [style.top.px]="y()" (click)="$event.stopPropagation()">
        <button type="button" role="menuitem" (click)="back()"><span class="glyph">‹</span> Back</button>
        <button type="button" role="menuitem" (click)="reload()"><span class="glyph">↻</span> Reload</button>
        @if (devMode.eligible()) {
          <div class="divider" role="separator"></div>
          <button type="button" role="menuitem" (click)="inspect()"><span class="glyph">⚙</span> Inspect Element</button>
        }
      </div>
    }
  `,
  styles: `
    .context-menu {
      z-index: 10001;
      width: 200px;
    }
    button {
      display: flex;
      gap: 10px;
    }
    .glyph {
      width: 14px;
      text-align: center;
    }
    .divider {
      height: 1px;
      margin: 4px 0;
      background: rgba(255, 255, 255, 0.1);
    }
  `,
  host: {
    '(document:contextmenu)': 'open($event)',
    '(document:click)': 'close()',
    '(document:keydown.escape)': 'close()',
  },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelContextMenu {
  protected readonly devMode = inject(DevModeService);
  private readonly bridge = inject(Bridge);
  private readonly location = inject(Location);

  readonly visible = signal(false);
  readonly x = signal(0);
  readonly y = signal(0);

  open(event: MouseEvent): void {
    if (event.defaultPrevented) return;
    event.preventDefault();
    const pos = contextMenuPosition(
      { x: event.clientX, y: event.clientY },
      { width: window.innerWidth, height: window.innerHeight },
      this.devMode.eligible(),
    );
    this.x.set(pos.x);
    this.y.set(pos.y);
    this.visible.set(true);
  }

  close(): void {
    this.visible.set(false);
  }

  protected back(): void {
    this.close();
    this.location.back();
  }

  protected reload(): void {
    this.close();
    window.location.reload();
  }

  protected async inspect(): Promise<void> {
    this.close();
    try {
      await this.bridge.invoke('open_devtools');
    } catch (e) {
      console.warn('DevTools not available:', errorText(e));
    }
  }
}
