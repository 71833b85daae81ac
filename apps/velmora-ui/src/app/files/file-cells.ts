import { ChangeDetectionStrategy, Component, computed, input } from '@angular/core';

import { fileType } from './file-format';

/** A file's type icon, coloured, with its label as tooltip. */
@Component({
  selector: 'pixel-file-type-icon',
  template: `<i [class]="'ph ph-' + type().icon" [style.color]="type().color" [title]="type().label"></i>`,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FileTypeIconComponent {
  readonly mimeType = input<string | null | undefined>(null);
  protected readonly type = computed(() => fileType(this.mimeType()));
}

/** A file's name, with its MIME type (or "unknown") beneath. */
@Component({
  selector: 'pixel-file-name',
  template: `
    <div class="name">{{ name() }}</div>
    <div class="mime">{{ mimeType() || 'unknown' }}</div>
  `,
  styles: `
    .mime {
      color: var(--text-muted);
      font-size: 11px;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FileNameComponent {
  readonly name = input.required<string>();
  readonly mimeType = input<string | null | undefined>(null);
}
