import { Dialog } from '@angular/cdk/dialog';
import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, OnInit, computed, effect, inject, signal, untracked } from '@angular/core';
import { RouterLink } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { QuotaRefresh } from '../layout/quota-refresh';
import { ToastService } from '../overlays/toast-service';
import { formatStorageSize } from '../shared/byte-format';
import { ConfirmService } from '../shared/confirm-service';
import { ExternalLinks } from '../shared/external-links';
import { PixelIcon } from '../shared/icon';
import { PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { screenAction } from '../shared/screen-action';
import { SortOrder, nextSort, sortArrow } from '../shared/sort-order';
import { DUPLICATE_DIALOG_WIDTH, DuplicateChoice, DuplicateFileDialogComponent } from '../uploads/duplicate-file-dialog';
import { UploadEntry } from '../uploads/upload-entry';
import { UploadManager } from '../uploads/upload-manager';
import { ResumeRequest, UploadPanelComponent } from '../uploads/upload-panel';
import { UploadState } from '../uploads/upload-state';
import { ContextService } from '../workspace/context-service';
import { FileNameComponent, FileTypeIconComponent } from './file-cells';
import { statusBadge } from './file-format';
import { FilePreviewModalComponent, PreviewData } from './file-preview-modal';
import { canDeleteFiles } from './file-roles';
import { FileTableComponent } from './file-table';
import { CloudFile, FilesAdminService } from './files-admin-service';

export const FILES_TEXTS = {
  loadFailed: 'Failed to load files',
  waitForContext: 'Please wait for context to load',
  selectWorkspace: 'Please select a workspace from the header dropdown first',
  notCompleted: 'File upload not completed',
  previewFailed: 'Failed to load file preview',
  downloadFailed: 'Failed to download file',
  deleteFailed: 'Failed to delete file',
  uploadCancelled: 'Upload cancelled',
  retrying: 'Retrying upload...',
  resuming: 'Resuming upload...',
  resumeFailed: 'Failed to resume upload',
  usingExisting: 'Using existing file',
  uploadingCopy: 'Uploading copy...',
} as const;

/** The cloud file list: uploads, preview, download and moving files to the recycle bin. */
@Component({
  selector: 'pixel-velmora-files-list',
  imports: [DatePipe, RouterLink, PixelIcon, FileTypeIconComponent, FileNameComponent, UploadPanelComponent, FileTableComponent, FilePreviewModalComponent],
  templateUrl: './files-list.html',
  styleUrls: ['../shared/screen.css', './files-screens.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FilesListComponent implements OnInit {
  private readonly files = inject(FilesAdminService);
  private readonly uploads = inject(UploadManager);
  private readonly uploadState = inject(UploadState);
  private readonly context = inject(ContextService);
  private readonly auth = inject(AuthState);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly links = inject(ExternalLinks);
  private readonly dialog = inject(Dialog);
  private readonly quota = inject(QuotaRefresh);
  protected readonly list = new PagedList<CloudFile>(
    (offset) =>
      this.files.list({
        search: this.search(),
        workspaceId: this.workspaceFilter(),
        uploadStatus: this.statusFilter(),
        limit: PAGE_SIZE,
        offset,
        ...this.sort(),
      }),
    (e) => {
      console.error('[FilesList] Failed to load files:', errorText(e));
      this.toasts.error(FILES_TEXTS.loadFailed);
    },
  );

  protected readonly search = signal('');
  protected readonly workspaceFilter = signal('');
  protected readonly statusFilter = signal('');
  protected readonly sort = signal<SortOrder>({ orderBy: 'createdAt', orderDir: 'desc' });
  protected readonly preview = signal<{ file: CloudFile; data: PreviewData } | null>(null);
  protected readonly canDelete = computed(() => canDeleteFiles(this.auth.currentUser()?.appRole));

  protected readonly badge = statusBadge;
  protected readonly size = formatStorageSize;
  protected readonly arrow = (field: string) => sortArrow(this.sort(), field);

  private completedSeen = this.uploadState.completed().length;

  constructor() {
    // A finished upload shows up in the list.
    effect(() => {
      const completed = this.uploadState.completed().length;
      untracked(() => {
        if (completed > this.completedSeen) {
          console.info('[FilesList] Uploads completed:', completed);
          void this.load();
        }
        this.completedSeen = completed;
      });
    });
    // A duplicate waits for the user's decision.
    effect(() => {
      const waiting = this.uploadState.entries().find((e) => e.status === 'pending' && e.isDuplicate && !e.duplicateHandled);
      if (waiting) untracked(() => this.askAboutDuplicate(waiting));
    });
    // Interrupted uploads of the selected work space, also when the context arrives after the screen.
    effect(() => {
      const workspaceId = this.context.selectedWorkspaceId();
      if (workspaceId) untracked(() => void this.uploads.loadInterruptedUploads(workspaceId));
    });
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'FilesList', failed, work, done);
  }

  ngOnInit(): void {
    void this.load();
  }

  load(): Promise<void> {
    return this.list.load();
  }

  protected setSearch(value: string): void {
    this.search.set(value);
    this.firstPage();
  }

  protected setWorkspaceFilter(value: string): void {
    this.workspaceFilter.set(value);
    this.firstPage();
  }

  protected setStatusFilter(value: string): void {
    this.statusFilter.set(value);
    this.firstPage();
  }

  protected clearFilters(): void {
    this.search.set('');
    this.workspaceFilter.set('');
    this.statusFilter.set('');
    void this.load();
  }

  protected sortBy(field: string): void {
    this.sort.set(nextSort(this.sort(), field));
    void this.load();
  }

  protected uploadPicked(input: HTMLInputElement): void {
    const picked = Array.from(input.files ?? []);
    if (picked.length === 0) return;
    const workspaceId = this.context.selectedWorkspaceId() || this.workspaceFilter().trim();
    if (!workspaceId) {
      this.toasts.warning(this.context.isInitialized() ? FILES_TEXTS.selectWorkspace : FILES_TEXTS.waitForContext);
      input.value = '';
      return;
    }
    for (const file of picked) this.uploads.queueUpload(file, workspaceId);
    this.toasts.success(`Queued ${picked.length} file(s) for upload`);
    input.value = '';
  }

  protected async openPreview(file: CloudFile): Promise<void> {
    if (file.uploadStatus !== 'completed') {
      this.toasts.warning(FILES_TEXTS.notCompleted);
      return;
    }
    const shown = await this.act(FILES_TEXTS.previewFailed, async () => {
      const view = await this.files.viewAddress(file.id);
      this.preview.set({
        file,
        data: { url: view.url, name: view.name || file.name, mimeType: view.mimeType || file.mimeType || null },
      });
    });
    if (!shown) this.preview.set(null);
  }

  protected closePreview(): void {
    this.preview.set(null);
  }

  protected async download(file: CloudFile): Promise<void> {
    if (file.uploadStatus !== 'completed') {
      this.toasts.warning(FILES_TEXTS.notCompleted);
      return;
    }
    const open = async () => {
      const { url } = await this.files.downloadAddress(file.id);
      await this.links.openOrFail(url);
    };
    await this.act(FILES_TEXTS.downloadFailed, open, `Downloading: ${file.name}`);
  }

  protected openInNewTab(url: string): void {
    void this.links.open(url);
  }

  protected async remove(file: CloudFile): Promise<void> {
    if (!(await this.confirmer.confirm(`Delete "${file.name}"? This will remove it from storage.`))) return;
    if (await this.act(FILES_TEXTS.deleteFailed, () => this.files.moveToTrash(file.id), `Deleted: ${file.name}`)) {
      this.quota.request();
      void this.load();
    }
  }

  // -- the upload panel's actions ---------------------------------------------------

  protected cancelUpload(id: string): void {
    this.uploads.cancel(id);
    this.toasts.info(FILES_TEXTS.uploadCancelled);
  }

  protected retryUpload(id: string): void {
    this.toasts.info(FILES_TEXTS.retrying);
    void this.uploads.retry(id);
  }

  protected removeUpload(id: string): void {
    this.uploads.remove(id);
  }

  protected clearCompleted(): void {
    this.uploads.clearCompleted();
    void this.load();
  }

  protected async resumeUpload(request: ResumeRequest): Promise<void> {
    this.toasts.info(FILES_TEXTS.resuming);
    await this.act(FILES_TEXTS.resumeFailed, () => this.uploads.resume(request.id, request.file));
  }

  private firstPage(): void {
    void this.list.goTo(1);
  }

  private askAboutDuplicate(entry: UploadEntry): void {
    this.uploadState.update(entry.id, { duplicateHandled: true });
    const ref = this.dialog.open<DuplicateChoice>(DuplicateFileDialogComponent, {
      width: DUPLICATE_DIALOG_WIDTH,
      data: entry,
      disableClose: true,
      ariaLabel: 'Duplicate File Detected',
    });
    ref.closed.subscribe((choice) => {
      if (choice === 'existing') {
        this.uploads.useExisting(entry.id);
        this.toasts.success(FILES_TEXTS.usingExisting);
        void this.load();
      } else if (choice === 'copy') {
        this.uploads.uploadCopy(entry.id);
        this.toasts.info(FILES_TEXTS.uploadingCopy);
      } else {
        this.uploads.remove(entry.id);
      }
    });
  }
}
