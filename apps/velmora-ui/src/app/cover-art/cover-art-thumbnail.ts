import { ChangeDetectionStrategy, Component, computed, effect, inject, input, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { FilesAdminService } from '../files/files-admin-service';
import { LatestRequest } from '../shared/latest-request';
import { PixelIcon } from '../shared/icon';

export type CoverSize = 'small' | 'medium' | 'card';

const SIZES: Readonly<Record<CoverSize, string>> = { small: '40px', medium: '56px', card: '100%' };

/**
 * The cover art of a project or master: the image behind the file id, with a
 * shimmer while its address is asked and the fallback icon without a file,
 * after a failed request or when the image fails to load. A new file id
 * drops the answer still due for the previous one.
 */
@Component({
  selector: 'pixel-cover-art-thumbnail',
  imports: [PixelIcon],
  template: `
    <div class="cover" [style.width]="side()" [style.height]="size() === 'card' ? null : side()" [class.card]="size() === 'card'">
      @if (url(); as src) {
        <img [src]="src" alt="Cover Art" loading="lazy" (error)="imageFailed()" />
      } @else if (waiting()) {
        <span class="shimmer" aria-label="Loading cover"></span>
      } @else {
        <pixel-icon class="fallback" [name]="fallbackIcon()" [size]="size() === 'card' ? 'xlarge' : 'medium'" />
      }
    </div>
  `,
  styles: `
    .cover {
      display: flex;
      align-items: center;
      justify-content: center;
      overflow: hidden;
      border-radius: 6px;
      background: rgba(255, 255, 255, 0.05);
      flex-shrink: 0;
    }
    .card {
      aspect-ratio: 1;
    }
    img {
      width: 100%;
      height: 100%;
      object-fit: cover;
    }
    .shimmer {
      width: 100%;
      height: 100%;
      background: linear-gradient(90deg, rgba(255, 255, 255, 0.04), rgba(255, 255, 255, 0.1), rgba(255, 255, 255, 0.04));
    }
  `,
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CoverArtThumbnailComponent {
  readonly fileId = input<string | null | undefined>(null);
  readonly size = input<CoverSize>('card');
  readonly fallbackIcon = input('image');

  private readonly files = inject(FilesAdminService);
  private readonly latest = new LatestRequest();
  protected readonly url = signal<string | null>(null);
  protected readonly waiting = signal(false);
  protected readonly side = computed(() => SIZES[this.size()]);

  constructor() {
    effect(() => void this.resolve(this.fileId() ?? null));
  }

  protected imageFailed(): void {
    this.url.set(null);
  }

  private async resolve(fileId: string | null): Promise<void> {
    const ticket = this.latest.begin();
    this.url.set(null);
    this.waiting.set(!!fileId);
    if (!fileId) return;
    try {
      const reply = await this.files.viewAddress(fileId);
      if (!this.latest.isLatest(ticket)) return;
      this.url.set(reply?.url || null);
    } catch (e) {
      if (!this.latest.isLatest(ticket)) return;
      console.warn('[CoverArt] Failed to get the cover address:', errorText(e));
    }
    this.waiting.set(false);
  }
}
