import { ChangeDetectionStrategy, Component, input, model } from '@angular/core';

export const TITLE_MAX = 200;

/** A note's title: at most 200 characters, with the count beneath. */
@Component({
  selector: 'pixel-note-title-field',
  template: `
    <label [for]="inputId()">Title</label>
    <input
      [id]="inputId()"
      type="text"
      [placeholder]="placeholder()"
      [maxLength]="max"
      [value]="title()"
      (input)="title.set($any($event.target).value.slice(0, max))"
    />
    <span class="count">{{ title().length }}/{{ max }}</span>
  `,
  styles: `
    :host {
      display: flex;
      flex-direction: column;
      gap: 4px;
    }
    label {
      font-size: 12px;
      color: var(--text-muted);
    }
    input {
      font: inherit;
      color: inherit;
      background: rgba(255, 255, 255, 0.04);
      border: 1px solid rgba(255, 255, 255, 0.12);
      border-radius: 6px;
      padding: 6px 10px;
    }
    .count {
      align-self: flex-end;
      font-size: 11px;
      color: var(--text-muted);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class NoteTitleFieldComponent {
  readonly title = model('');
  readonly placeholder = input('');
  readonly inputId = input('title');
  protected readonly max = TITLE_MAX;
}
