import { NgTemplateOutlet } from '@angular/common';
import { ChangeDetectionStrategy, Component, TemplateRef, contentChild, input, output } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { FileBrowse } from './file-browse';
import { FileSearchComponent } from './file-picker-parts';

export interface PickerTab<T extends string> {
  readonly id: T;
  readonly label: string;
}

/**
 * The frame of a file picker dialog: the heading, the lead (the content
 * marked `lead`), the tabs, the open tab's pane (the other content) and Cancel.
 */
@Component({
  selector: 'pixel-picker-frame',
  imports: [PixelIcon],
  template: `
    <section class="vel-dialog" role="document">
      <h2><pixel-icon [name]="icon()" size="small" /> {{ heading() }} </h2>
      <ng-content select="[lead]" />
      <nav class="tabs" role="tablist">
        @for (t of tabs(); track t.id) {
          <button type="button" role="tab" [class.active]="active() === t.id" (click)="selected.emit(t.id)">{{ t.label }}</button>
        }
      </nav>
      <ng-content />
      <div class="vel-dialog-actions">
        <button type="button" (click)="cancelled.emit()">Cancel</button>
      </div>
    </section>
  `,
  styleUrl: './picker.css',
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class PickerFrameComponent {
  readonly icon = input.required<string>();
  readonly heading = input.required<string>();
  readonly tabs = input.required<readonly PickerTab<string>[]>();
  readonly active = input.required<string>();
  readonly selected = output<string>();
  readonly cancelled = output<void>();
}

/**
 * The "Browse" pane of a file picker: the search box, then the loading
 * text, the empty texts or the files, each drawn by the row template given
 * as content (its implicit value is the file).
 */
@Component({
  selector: 'pixel-file-browse-pane',
  imports: [FileSearchComponent, NgTemplateOutlet],
  template: `
    <pixel-file-search [browse]="browse()" [placeholder]="placeholder()" />
    @if (browse().loading()) {
      <p class="muted">Loading files...</p>
    } @else if (browse().files().length === 0) {
      <p>{{ empty() }}</p>
      <p class="muted">{{ emptyHint() }}</p>
    } @else {
      <ul class="rows">
        @for (f of browse().files(); track f.id) {
          <li><ng-container *ngTemplateOutlet="row(); context: { $implicit: f }" /></li>
        }
      </ul>
    }
  `,
  styleUrl: './picker.css',
  host: { style: 'display: contents' },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FileBrowsePaneComponent {
  readonly browse = input.required<FileBrowse>();
  readonly placeholder = input.required<string>();
  readonly empty = input.required<string>();
  readonly emptyHint = input('Try a different search or upload a file.');
  protected readonly row = contentChild.required(TemplateRef);
}
