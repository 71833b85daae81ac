import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed, toObservable } from '@angular/core/rxjs-interop';
import { RouterLink } from '@angular/router';

import { AuthState } from '../auth/auth-state';
import { errorText } from '../bridge/error-text';
import { QuotaRefresh } from '../layout/quota-refresh';
import { ToastService } from '../overlays/toast-service';
import { formatStorageSize } from '../shared/byte-format';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { screenAction } from '../shared/screen-action';
import { SortOrder, nextSort, sortArrow } from '../shared/sort-order';
import { ContextService } from '../workspace/context-service';
import { FileNameComponent, FileTypeIconComponent } from './file-cells';
import { deletedAgo } from './file-format';
import { canDeletePermanently, canRestoreFiles } from './file-roles';
import { FileTableComponent } from './file-table';
import { CloudFile, FilesAdminService } from './files-admin-service';

export const TRASH_TEXTS = {
  loadFailed: 'Failed to load trashed files',
  restoreFailed: 'Failed to restore file',
  deleteFailed: 'Failed to delete file',
} as const;

/** Pages of the recycle bin read while collecting every id, at most. */
const MAX_COLLECT_PAGES = 10_000;

/** The recycle bin: restore and permanent deletion, one file, a selection or all of them. */
@Component({
  selector: 'pixel-velmora-files-trash',
  imports: [DatePipe, RouterLink, PixelIcon, FileTypeIconComponent, FileNameComponent, FileTableComponent],
  templateUrl: './files-trash.html',
  styleUrls: ['../shared/screen.css', './files-screens.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class FilesTrashComponent {
  private readonly files = inject(FilesAdminService);
  private readonly context = inject(ContextService);
  private readonly auth = inject(AuthState);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly quota = inject(QuotaRefresh);
  protected readonly list = new PagedList<CloudFile>(
    (offset) => this.files.listTrash(this.query(offset)),
    (e) => {
      console.error('[FilesTrash] Failed to load trashed files:', errorText(e));
      this.toasts.error(TRASH_TEXTS.loadFailed);
    },
  );

  protected readonly busy = signal(false);
  protected readonly selected = signal<ReadonlySet<string>>(new Set());
  protected readonly sort = signal<SortOrder>({ orderBy: 'deletedAt', orderDir: 'desc' });
  protected readonly canRestore = computed(() => canRestoreFiles(this.auth.currentUser()?.appRole));
  protected readonly canPurge = computed(() => canDeletePermanently(this.auth.currentUser()?.appRole));
  protected readonly allSelected = computed(() => this.list.rows().length > 0 && this.list.rows().every((r) => this.selected().has(r.id)));

  protected readonly size = formatStorageSize;
  protected readonly arrow = (field: string) => sortArrow(this.sort(), field);
  protected readonly ago = (deletedAt: string | null | undefined) => deletedAgo(deletedAt, new Date());

  constructor() {
    // Loads on opening, and again when another work space is chosen.
    toObservable(this.context.selectedWorkspaceId)
      .pipe(takeUntilDestroyed())
      .subscribe(() => void this.load());
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'FilesTrash', failed, work, done);
  }

  /** Loads the page; the selection is emptied on every load. */
  load(): Promise<void> {
    this.selected.set(new Set());
    return this.list.load();
  }

  protected sortBy(field: string): void {
    this.sort.set(nextSort(this.sort(), field));
    void this.load();
  }

  protected goToPage(page: number): void {
    this.list.page.set(page);
    void this.load();
  }

  protected toggle(id: string): void {
    this.selected.update((set) => {
      const next = new Set(set);
      if (!next.delete(id)) next.add(id);
      return next;
    });
  }

  protected toggleAll(): void {
    this.selected.set(this.allSelected() ? new Set() : new Set(this.list.rows().map((r) => r.id)));
  }

  protected async restoreOne(file: CloudFile): Promise<void> {
    if (!(await this.confirmer.confirm(`Restore "${file.name}"?`))) return;
    if (await this.act(TRASH_TEXTS.restoreFailed, () => this.files.restore(file.id), `Restored: ${file.name}`)) void this.load();
  }

  protected async deleteOne(file: CloudFile): Promise<void> {
    if (!(await this.confirmer.confirm(`Permanently delete "${file.name}"? This cannot be undone!`))) return;
    if (await this.act(TRASH_TEXTS.deleteFailed, () => this.files.deletePermanently(file.id), `Permanently deleted: ${file.name}`)) {
      this.quota.request();
      void this.load();
    }
  }

  protected async restoreSelected(): Promise<void> {
    const ids = [...this.selected()];
    if (!(await this.confirmer.confirm(`Restore ${ids.length} file(s)?`))) return;
    const done = await this.each(ids, (id) => this.files.restore(id), 'restore');
    this.toasts.success(`Restored ${done} file(s)`);
    void this.load();
  }

  protected async deleteSelected(): Promise<void> {
    const ids = [...this.selected()];
    if (!(await this.confirmer.confirm(`Permanently delete ${ids.length} file(s)? This cannot be undone!`))) return;
    const done = await this.each(ids, (id) => this.files.deletePermanently(id), 'delete');
    this.toasts.success(`Permanently deleted ${done} file(s)`);
    this.quota.request();
    void this.load();
  }

  /**
   * Deletes every file of the recycle bin, not only the page shown. The ids
   * are collected first: deleting while paging by offset would shift the
   * pages under the reader and skip files.
   */
  protected async emptyTrash(): Promise<void> {
    if (!(await this.confirmer.confirm(`Permanently delete all ${this.list.total()} file(s) in trash? This cannot be undone!`))) return;
    this.busy.set(true);
    try {
      const ids = await this.collectIds();
      const done = await this.each(ids, (id) => this.files.deletePermanently(id), 'delete');
      this.toasts.success(`Permanently deleted ${done} file(s)`);
      this.quota.request();
    } catch (e) {
      console.error('[FilesTrash] Failed to list the recycle bin:', errorText(e));
      this.toasts.error(TRASH_TEXTS.loadFailed);
    } finally {
      this.busy.set(false);
      this.list.page.set(1);
      void this.load();
    }
  }

  private async collectIds(): Promise<string[]> {
    const ids = new Set<string>();
    for (let page = 0; page < MAX_COLLECT_PAGES; page++) {
      const reply = await this.files.listTrash(this.query(page * PAGE_SIZE));
      const rows = reply?.data ?? [];
      for (const row of rows) ids.add(row.id);
      if (rows.length < PAGE_SIZE || ids.size >= (reply?.total ?? 0)) break;
    }
    return [...ids];
  }

  /** Runs `step` on each id one at a time, logging and skipping failures; answers the successes. */
  private async each(ids: readonly string[], step: (id: string) => Promise<unknown>, what: string): Promise<number> {
    let done = 0;
    for (const id of ids) {
      try {
        await step(id);
        done++;
      } catch (e) {
        console.error(`[FilesTrash] Failed to ${what} ${id}:`, errorText(e));
      }
    }
    return done;
  }

  private query(offset: number) {
    return { workspaceId: this.context.selectedWorkspaceId(), limit: PAGE_SIZE, offset, ...this.sort() };
  }
}
