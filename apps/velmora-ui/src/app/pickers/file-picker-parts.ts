import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { FileBrowse } from './file-browse';

/** The "Upload" pane of a file picker: a click-to-pick zone, or the running upload. */
@Component({
  selector: 'pixel-upload-drop',
  imports: [PixelIcon],
  template: `
    @if (browse().uploading(); as name) {
      <p>Uploading {{ name }}...</p>
      <progress></progress>
    } @else {
      <label class="drop">
        <pixel-icon name="cloud_upload" size="large" />
        <span>{{ prompt() }}</span>
        <span class="muted">{{ hint() }}</span>
        <input type="file" hidden [attr.accept]="accept() || null" (change)="pick($event)" />
      </label>
    }
  `,
  styleUrl: './picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class UploadDropComponent {
  readonly browse = input.required<FileBrowse>();
  readonly prompt = input.required<string>();
  readonly hint = input.required<string>();
  readonly accept = input('');
  readonly picked = output<File>();

  protected pick(event: Event): void {
    const file = (event.target as HTMLInputElement).files?.[0];
    if (file) this.picked.emit(file);
  }
}

/** The search box of a picker's "Browse" pane: Enter or the button lists again. */
@Component({
  selector: 'pixel-file-search',
  imports: [PixelIcon],
  template: `
    <div class="search">
      <input type="search" [placeholder]="placeholder()" [value]="browse().search()"
        (input)="browse().search.set($any($event.target).value)" (keydown.enter)="browse().load()" />
      <button type="button" class="icon" title="Search" (click)="browse().load()"><pixel-icon name="search" size="small" /></button>
    </div>
  `,
  styleUrl: './picker.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FileSearchComponent {
  readonly browse = input.required<FileBrowse>();
  readonly placeholder = input.required<string>();
}
