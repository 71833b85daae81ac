import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

/** The small menu that reveals a track, the master or the selection in the file manager. */
export interface TrackMenu {
  readonly x: number;
  readonly y: number;
  /** The path "Reveal in File Manager" reveals. */
  readonly trackPath: string;
  readonly trackName: string;
  readonly isMaster: boolean;
  readonly masterPath: string | null;
  readonly selectedPaths: readonly string[];
}

export const TRACK_MENU_WIDTH = 220;

/** Where the menu's top left corner goes: at the pointer, kept inside the window. */
export function trackMenuPosition(
  pointer: { readonly x: number; readonly y: number },
  window: { readonly width: number; readonly height: number },
  tall: boolean,
): { x: number; y: number } {
  return {
    x: Math.min(pointer.x, window.width - TRACK_MENU_WIDTH),
    y: Math.min(pointer.y, window.height - (tall ? 90 : 48)),
  };
}

export type TrackMenuChoice = 'track' | 'master' | 'selected';

@Component({
  selector: 'vel-track-menu',
  template: `
    <div
      class="menu vel-menu"
      role="menu"
      [attr.aria-label]="menu().trackName"
      [style.left.px]="menu().x"
      [style.top.px]="menu().y"
      (click)="$event.stopPropagation()"
    >
      <button type="button" role="menuitem" (click)="chosen.emit('track')">Reveal in File Manager</button>
      @if (menu().masterPath) {
        <button type="button" role="menuitem" (click)="chosen.emit('master')">Reveal Master</button>
      }
      @if (menu().selectedPaths.length > 1) {
        <button type="button" role="menuitem" (click)="chosen.emit('selected')">
          Reveal All Selected ({{ menu().selectedPaths.length }})
        </button>
      }
    </div>
  `,
  styles: `
    .menu {
      z-index: 10002;
      width: 220px;
    }
    button {
      display: block;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelTrackMenu {
  readonly menu = input.required<TrackMenu>();
  readonly chosen = output<TrackMenuChoice>();
}
