import { ChangeDetectionStrategy, Component, input, model } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { addTag } from './note-format';

/** Tags typed one by one: Enter or a comma adds the text, each tag has a remove button. */
@Component({
  selector: 'pixel-tag-field',
  imports: [PixelIcon],
  template: `
    <label class="label" [for]="inputId()">Tags</label>
    <div class="tags">
      @for (tag of tags(); track tag) {
        <span class="chip"
          >{{ tag }}
          <button type="button" title="Remove tag" (click)="remove(tag)"><pixel-icon name="close" size="small" /></button
        ></span>
      }
      <input #field [id]="inputId()" type="text" [placeholder]="placeholder()" (keydown)="key($event, field)" />
    </div>
    <p class="hint">Press Enter or comma to add tags</p>
  `,
  styles: `
    .label {
      font-size: 12px;
      color: var(--text-muted);
    }
    .tags {
      display: flex;
      flex-wrap: wrap;
      gap: 6px;
      align-items: center;
      margin-top: 4px;
    }
    .chip {
      display: inline-flex;
      align-items: center;
      gap: 2px;
      padding: 2px 4px 2px 8px;
      border-radius: 12px;
      background: rgba(0, 210, 211, 0.15);
    }
    .chip button {
      background: none;
      border: 0;
      color: inherit;
      cursor: pointer;
      padding: 0;
      display: inline-flex;
    }
    input {
      flex: 1;
      min-width: 160px;
      font: inherit;
      color: inherit;
      background: transparent;
      border: 1px solid rgba(255, 255, 255, 0.12);
      border-radius: 6px;
      padding: 4px 8px;
    }
    .hint {
      margin: 4px 0 0;
      font-size: 11px;
      color: var(--text-muted);
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class TagFieldComponent {
  readonly tags = model<readonly string[]>([]);
  readonly placeholder = input('Type and press Enter to add tags...');
  readonly inputId = input('tags');

  protected key(event: KeyboardEvent, field: HTMLInputElement): void {
    if (event.key !== 'Enter' && event.key !== ',') return;
    const next = addTag(this.tags(), field.value);
    if (next === this.tags()) return;
    event.preventDefault();
    this.tags.set(next);
    field.value = '';
  }

  protected remove(tag: string): void {
    this.tags.set(this.tags().filter((t) => t !== tag));
  }
}
