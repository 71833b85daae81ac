import { ChangeDetectionStrategy, Component, computed, effect, inject, input, output, signal } from '@angular/core';
import { DomSanitizer, SafeResourceUrl } from '@angular/platform-browser';

import { PixelIcon } from '../shared/icon';
import { extensionBadge, previewKind } from './file-format';

export interface PreviewData {
  readonly url: string;
  readonly name: string;
  readonly mimeType: string | null;
}

const KIND_ICONS: Record<string, string> = {
  image: 'image',
  video: 'movie',
  audio: 'music_note',
  pdf: 'picture_as_pdf',
  frame: 'description',
  none: 'draft',
};

/** Only web addresses are shown in a frame; anything else (javascript:, data:) is not. */
export function isWebAddress(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

/**
 * A full-window preview of one cloud file by its signed view address. Text
 * and PDF frames are sandboxed: a stored page runs no script, opens nothing
 * and cannot reach the window around it.
 */
@Component({
  selector: 'pixel-file-preview-modal',
  imports: [PixelIcon],
  templateUrl: './file-preview-modal.html',
  styleUrl: './file-preview-modal.css',
  changeDetection: ChangeDetectionStrategy.OnPush,
  host: { '(document:keydown.escape)': 'close.emit()' },
})
export class FilePreviewModalComponent {
  private readonly sanitizer = inject(DomSanitizer);

  readonly data = input.required<PreviewData>();
  readonly allowDownload = input(true);
  readonly close = output<void>();
  readonly download = output<void>();
  readonly openInNewTab = output<string>();

  protected readonly loading = signal(true);
  protected readonly failed = signal(false);
  protected readonly kind = computed(() => (isWebAddress(this.data().url) ? previewKind(this.data().mimeType) : 'none'));
  protected readonly icon = computed(() => KIND_ICONS[this.kind()]);
  protected readonly extension = computed(() => extensionBadge(this.data().name));
  protected readonly frameUrl = computed<SafeResourceUrl | null>(() =>
    isWebAddress(this.data().url) ? this.sanitizer.bypassSecurityTrustResourceUrl(this.data().url) : null,
  );

  constructor() {
    // Each new file starts loading afresh.
    effect(() => {
      this.data();
      this.loading.set(true);
      this.failed.set(false);
    });
  }

  protected loaded(): void {
    this.loading.set(false);
  }

  protected error(): void {
    this.loading.set(false);
    this.failed.set(true);
  }

  protected retry(): void {
    this.failed.set(false);
    this.loading.set(true);
  }

  protected backdrop(event: MouseEvent): void {
    if (event.target === event.currentTarget) this.close.emit();
  }
}
