import { Injectable, inject, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { FilesAdminService } from '../files/files-admin-service';
import { ToastService } from '../overlays/toast-service';
import { MASTER_TEXTS } from './master-detail-store';

/**
 * The one file of the master screen that plays: its address is asked when
 * Play is pressed (a second press stops it), and an address that arrives
 * after another file was chosen is dropped.
 */
@Injectable()
export class MasterPlayback {
  private readonly files = inject(FilesAdminService);
  private readonly toasts = inject(ToastService);

  readonly playing = signal<string | null>(null);
  readonly audioUrl = signal<string | null>(null);
  readonly audioLoading = signal(false);

  async play(fileId: string | null | undefined): Promise<void> {
    if (!fileId) return;
    if (this.playing() === fileId) {
      this.stop();
      return;
    }
    this.playing.set(fileId);
    this.audioUrl.set(null);
    this.audioLoading.set(true);
    try {
      const reply = await this.files.viewAddress(fileId);
      if (this.playing() !== fileId) return;
      this.audioUrl.set(reply.url);
    } catch (e) {
      console.error('[MasterDetail] Failed to load audio:', errorText(e));
      this.toasts.error(MASTER_TEXTS.audioFailed);
      if (this.playing() === fileId) this.stop();
    }
    this.audioLoading.set(false);
  }

  stop(): void {
    this.playing.set(null);
    this.audioUrl.set(null);
    this.audioLoading.set(false);
  }

  audioFailed(): void {
    this.toasts.error(MASTER_TEXTS.audioFailed);
    this.stop();
  }
}
