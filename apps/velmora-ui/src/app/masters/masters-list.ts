import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { ToastService } from '../overlays/toast-service';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { screenAction } from '../shared/screen-action';
import { LatestRequest, PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { ContextService } from '../workspace/context-service';
import { onWorkspace } from '../workspace/on-workspace';
import { NoWorkspaceComponent } from '../workspace/no-workspace';
import { MASTER_STATUSES, Master, masterStatusIcon } from './master';
import { MasterDialogs } from './master-dialogs';
import { BrowseEntry, MasterOrder, MastersService } from './masters-service';

export const MASTERS_TEXTS = {
  noWorkspace: 'No workspace selected',
  loadFailed: 'Failed to load masters',
  artistsFailed: 'Failed to load artists',
  albumsFailed: 'Failed to load albums',
  created: 'Master created',
  createFailed: 'Failed to create master',
  deleted: 'Master deleted',
  deleteFailed: 'Failed to delete master',
} as const;

export const MASTER_SORTS: readonly { value: MasterOrder; label: string }[] = [
  { value: 'title', label: 'Title' },
  { value: 'createdAt', label: 'Created' },
  { value: 'updatedAt', label: 'Updated' },
];

type Level = 'artists' | 'albums' | 'masters';

/** The masters of the work space: a sorted, filtered list and a view by artist and album. */
@Component({
  selector: 'pixel-velmora-masters-list',
  imports: [NoWorkspaceComponent, PixelIcon, DatePipe, CoverArtThumbnailComponent],
  templateUrl: './masters-list.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class MastersListComponent {
  private readonly api = inject(MastersService);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly dialogs = inject(MasterDialogs);
  private readonly router = inject(Router);

  protected readonly statuses = MASTER_STATUSES;
  protected readonly sorts = MASTER_SORTS;
  protected readonly tab = signal<'all' | 'artist'>('all');
  protected readonly search = signal('');
  protected readonly status = signal('');
  protected readonly orderBy = signal<MasterOrder>('createdAt');
  protected readonly orderDir = signal<'asc' | 'desc'>('desc');
  protected readonly list = new PagedList<Master>(
    (offset) =>
      this.api.list({
        workspaceId: this.workspaceId() ?? undefined,
        search: this.search() || undefined,
        status: this.status() || undefined,
        limit: PAGE_SIZE,
        offset: offset || undefined,
        orderBy: this.orderBy(),
        orderDir: this.orderDir(),
      }),
    (e) => {
      console.error('[MastersList] Failed to load masters:', errorText(e));
      this.toasts.error(MASTERS_TEXTS.loadFailed);
    },
  );
  protected readonly workspaceId = this.context.selectedWorkspaceId;
  protected readonly canCreate = computed(() => this.permissions.can('create', 'Master'));
  protected readonly canDelete = computed(() => this.permissions.can('delete', 'Master'));

  protected readonly artist = signal<string | null>(null);
  protected readonly album = signal<string | null>(null);
  protected readonly browseSearch = signal('');
  protected readonly browseRows = signal<readonly BrowseEntry[]>([]);
  protected readonly browseMasters = signal<readonly Master[]>([]);
  protected readonly browseLoading = signal(false);
  protected readonly level = computed<Level>(() => (this.artist() === null ? 'artists' : this.album() === null ? 'albums' : 'masters'));
  private readonly browseLatest = new LatestRequest();

  protected readonly statusIcon = masterStatusIcon;

  constructor() {
    onWorkspace(() => {
      void this.list.goTo(1);
      void this.loadBrowse();
    });
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'MastersList', failed, work, done);
  }

  private firstPage(): void {
    if (this.workspaceId()) void this.list.goTo(1);
  }

  protected setSearch(text: string): void {
    this.search.set(text);
    this.firstPage();
  }

  protected setStatus(status: string): void {
    this.status.set(status);
    this.firstPage();
  }

  protected sortBy(order: MasterOrder): void {
    if (this.orderBy() === order) this.orderDir.update((d) => (d === 'desc' ? 'asc' : 'desc'));
    else {
      this.orderBy.set(order);
      this.orderDir.set('desc');
    }
    this.firstPage();
  }

  protected open(master: Master): void {
    void this.router.navigate(['/masters', master.id]);
  }

  // Browse by artist

  protected async loadBrowse(): Promise<void> {
    if (!this.workspaceId()) return;
    const ticket = this.browseLatest.begin();
    const level = this.level();
    const search = this.browseSearch();
    const workspaceId = this.workspaceId() ?? undefined;
    this.browseLoading.set(true);
    try {
      if (level === 'masters') {
        const reply = await this.api.list({
          workspaceId,
          artist: this.artist() ?? undefined,
          album: this.album() ?? undefined,
          search: search || undefined,
          limit: 100,
          orderBy: 'title',
          orderDir: 'asc',
        });
        if (!this.browseLatest.isLatest(ticket)) return;
        this.browseMasters.set(reply?.data ?? []);
      } else {
        const rows =
          level === 'artists'
            ? await this.api.artists(workspaceId, search, 100)
            : await this.api.albums(workspaceId, this.artist() ?? '', search, 100);
        if (!this.browseLatest.isLatest(ticket)) return;
        this.browseRows.set(rows);
      }
    } catch (e) {
      if (!this.browseLatest.isLatest(ticket)) return;
      console.error('[MastersList] Browse failed:', errorText(e));
      this.toasts.error(
        level === 'artists' ? MASTERS_TEXTS.artistsFailed : level === 'albums' ? MASTERS_TEXTS.albumsFailed : MASTERS_TEXTS.loadFailed,
      );
    }
    this.browseLoading.set(false);
  }

  protected setBrowseSearch(text: string): void {
    this.browseSearch.set(text);
    void this.loadBrowse();
  }

  protected choose(entry: BrowseEntry): void {
    if (this.level() === 'artists') this.artist.set(entry.label ?? '');
    else this.album.set(entry.label ?? '');
    this.browseSearch.set('');
    this.browseRows.set([]);
    void this.loadBrowse();
  }

  protected toArtists(): void {
    this.artist.set(null);
    this.album.set(null);
    this.browseSearch.set('');
    void this.loadBrowse();
  }

  protected toAlbums(): void {
    this.album.set(null);
    this.browseSearch.set('');
    void this.loadBrowse();
  }

  protected countText(n: number): string {
    return `${n} ${n === 1 ? 'master' : 'masters'}`;
  }

  // Actions

  protected async create(): Promise<void> {
    const workspaceId = this.workspaceId();
    if (!workspaceId) {
      this.toasts.error(MASTERS_TEXTS.noWorkspace);
      return;
    }
    const result = await this.dialogs.masterForm({ mode: 'create', workspaceId });
    if (result.cancelled || !('create' in result)) return;
    try {
      const master = await this.api.create(result.create);
      this.toasts.success(MASTERS_TEXTS.created);
      void this.router.navigate(['/masters', master.id]);
    } catch (e) {
      console.error('[MastersList] Failed to create master:', errorText(e));
      this.toasts.error(MASTERS_TEXTS.createFailed);
    }
  }

  protected async remove(master: Master, event: Event): Promise<void> {
    event.stopPropagation();
    if (!(await this.confirmer.confirm(`Delete "${master.title}"?`))) return;
    if (await this.act(MASTERS_TEXTS.deleteFailed, () => this.api.delete(master.id), MASTERS_TEXTS.deleted)) {
      void this.list.load();
      if (this.level() === 'masters') void this.loadBrowse();
    }
  }
}
