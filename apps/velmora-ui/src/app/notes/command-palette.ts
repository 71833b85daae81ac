import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { SlashCommand } from './slash-commands';

/** The floating list of slash commands, 8 px below the cursor. */
@Component({
  selector: 'pixel-command-palette',
  imports: [PixelIcon],
  template: `
    <div class="palette" role="listbox" aria-label="Commands" [style.top.px]="top()" [style.left.px]="left()">
      @for (command of commands(); track command.title; let i = $index) {
        <button
          type="button"
          role="option"
          class="row"
          [class.active]="i === highlighted()"
          [attr.aria-selected]="i === highlighted()"
          (mouseenter)="hover.emit(i)"
          (mousedown)="$event.preventDefault()"
          (click)="choose.emit(command)"
        >
          <pixel-icon [name]="command.icon" size="small" />
          <span class="text">
            <span class="title">{{ command.title }}</span>
            <span class="description">{{ command.description }}</span>
          </span>
        </button>
      } @empty {
        <p class="none">No commands found</p>
      }
    </div>
  `,
  styles: `
    .palette {
      position: fixed;
      z-index: 1100;
      min-width: 320px;
      max-width: 400px;
      max-height: 400px;
      overflow-y: auto;
      padding: 4px;
      background: #1f2937;
      border: 1px solid rgba(255, 255, 255, 0.12);
      border-radius: 8px;
      box-shadow: 0 8px 24px rgba(0, 0, 0, 0.5);
    }
    .row {
      display: flex;
      gap: 10px;
      align-items: center;
      width: 100%;
      padding: 6px 8px;
      border: 0;
      border-radius: 6px;
      background: none;
      color: inherit;
      font: inherit;
      text-align: left;
      cursor: pointer;
    }
    .row.active {
      background: rgba(0, 210, 211, 0.15);
    }
    .text {
      display: flex;
      flex-direction: column;
    }
    .description {
      font-size: 12px;
      color: var(--text-muted);
    }
    .none {
      margin: 8px;
      color: var(--text-muted);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CommandPaletteComponent {
  readonly commands = input.required<readonly SlashCommand[]>();
  readonly highlighted = input(0);
  readonly top = input(0);
  readonly left = input(0);
  readonly choose = output<SlashCommand>();
  readonly hover = output<number>();
}
