import { inject, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { CloudFile, FilesAdminService } from '../files/files-admin-service';
import { ToastService } from '../overlays/toast-service';
import { LatestRequest } from '../shared/latest-request';
import { UploadManager } from '../uploads/upload-manager';

/** The icon of a file by its type. */
export function mimeIcon(mime: string | null | undefined): string {
  const type = mime ?? '';
  if (type.startsWith('audio/')) return 'audio_file';
  if (type.startsWith('video/')) return 'videocam';
  if (type.startsWith('image/')) return 'image';
  if (type === 'application/pdf') return 'picture_as_pdf';
  return 'insert_drive_file';
}

/**
 * The "Browse" and "Upload" halves of the file pickers: completed files of
 * the work space (50, newest first, of one kind, less those already
 * attached) and upload-and-wait of a picked file. Made in a dialog's
 * injection context. Only the latest search is shown.
 */
export class FileBrowse {
  readonly files = signal<readonly CloudFile[]>([]);
  readonly loading = signal(false);
  readonly search = signal('');
  readonly uploading = signal<string | null>(null);
  private readonly api = inject(FilesAdminService);
  private readonly toasts = inject(ToastService);
  private readonly uploads = inject(UploadManager);
  private readonly latest = new LatestRequest();

  constructor(
    private readonly workspaceId: string,
    private readonly mimePrefix: string | undefined,
    private readonly attached: readonly string[],
    private readonly loadFailedText: string,
  ) {}

  async load(): Promise<void> {
    const ticket = this.latest.begin();
    this.loading.set(true);
    try {
      const reply = await this.api.list({
        workspaceId: this.workspaceId,
        uploadStatus: 'completed',
        mimeType: this.mimePrefix,
        search: this.search().trim() || undefined,
        limit: 50,
        offset: 0,
        orderBy: 'createdAt',
        orderDir: 'desc',
      });
      if (!this.latest.isLatest(ticket)) return;
      this.files.set((reply?.data ?? []).filter((f) => !this.attached.includes(f.id)));
    } catch (e) {
      if (!this.latest.isLatest(ticket)) return;
      console.error('[FilePicker] Failed to load files:', errorText(e));
      this.toasts.error(this.loadFailedText);
    }
    this.loading.set(false);
  }

  /** Lists the files when the pane opens with none listed yet. */
  loadIfEmpty(): void {
    if (this.files().length === 0) void this.load();
  }

  /** Uploads `file` and waits for it to be stored; the new file id, or null after a toast of `failedText`. */
  async upload(file: File, failedText: string): Promise<string | null> {
    this.uploading.set(file.name);
    try {
      return await this.uploads.uploadAndWait(file, this.workspaceId);
    } catch (e) {
      console.error('[FilePicker] Upload failed:', errorText(e));
      this.toasts.error(failedText);
      return null;
    } finally {
      this.uploading.set(null);
    }
  }
}
