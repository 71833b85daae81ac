import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

import { PixelIcon } from '../shared/icon';
import { CoverArtThumbnailComponent } from './cover-art-thumbnail';

/**
 * The cover in the header of a master or project: the thumbnail and, for a
 * user who may change it, "Set cover art" (or "Change cover art") and
 * "Remove cover art", both held while a change is under way.
 */
@Component({
  selector: 'pixel-cover-art-box',
  imports: [PixelIcon, CoverArtThumbnailComponent],
  template: `
    <pixel-cover-art-thumbnail [fileId]="fileId()" size="medium" [fallbackIcon]="fallbackIcon()" />
    @if (editable()) {
      <button type="button" class="icon" [title]="fileId() ? 'Change cover art' : 'Set cover art'" [attr.aria-label]="fileId() ? 'Change cover art' : 'Set cover art'" [disabled]="busy()" (click)="choose.emit()">
        <pixel-icon name="add_photo_alternate" size="small" />
      </button>
      @if (fileId()) {
        <button type="button" class="icon" title="Remove cover art" aria-label="Remove cover art" [disabled]="busy()" (click)="remove.emit()">
          <pixel-icon name="hide_image" size="small" />
        </button>
      }
    }
  `,
  styleUrl: '../shared/screen.css',
  styles: `
    :host {
      display: flex;
      align-items: center;
      gap: 4px;
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CoverArtBoxComponent {
  readonly fileId = input<string | null | undefined>(null);
  readonly fallbackIcon = input('image');
  readonly editable = input(false);
  readonly busy = input(false);
  readonly choose = output<void>();
  readonly remove = output<void>();
}
