import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { ToastService } from '../overlays/toast-service';
import { formatShortDate } from '../shared/calendar-day';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { screenAction } from '../shared/screen-action';
import { PAGE_SIZE } from '../shared/latest-request';
import { PagedList } from '../shared/paged-list';
import { ContextService } from '../workspace/context-service';
import { onWorkspace } from '../workspace/on-workspace';
import { NoWorkspaceComponent } from '../workspace/no-workspace';
import { COLLECTION_TYPES, Collection, FORM_TYPES, collectionTypeIcon, collectionTypeLabel, createBody } from './collection';
import { VelmoraCollectionsService } from './collections-service';

export const COLLECTIONS_TEXTS = {
  loadFailed: 'Failed to load collections',
  noWorkspace: 'No workspace selected',
  createFailed: 'Failed to create collection',
  deleted: 'Collection deleted',
  deleteFailed: 'Failed to delete collection',
} as const;

/** The collections of the work space with an inline creation form. */
@Component({
  selector: 'velmora-collections-list',
  imports: [NoWorkspaceComponent, PixelIcon],
  templateUrl: './collections-list.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CollectionsListComponent {
  private readonly api = inject(VelmoraCollectionsService);
  private readonly context = inject(ContextService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly router = inject(Router);

  protected readonly types = COLLECTION_TYPES;
  protected readonly formTypes = FORM_TYPES;
  protected readonly tab = signal('');
  protected readonly search = signal('');
  protected readonly failed = signal(false);
  protected readonly formOpen = signal(false);
  protected readonly formTitle = signal('');
  protected readonly formType = signal('collection');
  protected readonly formDescription = signal('');
  protected readonly sending = signal(false);
  protected readonly list = new PagedList<Collection>(
    (offset) =>
      this.api.list({
        workspaceId: this.workspaceId() ?? '',
        collectionType: this.tab() || undefined,
        search: this.search() || undefined,
        limit: PAGE_SIZE,
        offset: offset || undefined,
      }),
    (e) => {
      console.error('[CollectionsList] Failed to load collections:', errorText(e));
      this.failed.set(true);
      this.toasts.error(COLLECTIONS_TEXTS.loadFailed);
    },
    () => this.failed.set(false),
  );
  protected readonly workspaceId = this.context.selectedWorkspaceId;
  protected readonly canCreate = computed(() => this.permissions.can('create', 'Collection'));
  protected readonly canDelete = computed(() => this.permissions.can('delete', 'Collection'));
  protected readonly typeIcon = collectionTypeIcon;
  protected readonly typeLabel = collectionTypeLabel;
  protected readonly date = (d: string) => formatShortDate(d);

  constructor() {
    onWorkspace(() => void this.list.goTo(1));
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'CollectionsList', failed, work, done);
  }

  protected reload(): Promise<void> {
    return this.workspaceId() ? this.list.load() : Promise.resolve();
  }

  protected chooseTab(type: string): void {
    this.tab.set(type);
    if (this.workspaceId()) void this.list.goTo(1);
  }

  protected setSearch(text: string): void {
    this.search.set(text);
    if (this.workspaceId()) void this.list.goTo(1);
  }

  protected toggleForm(): void {
    this.formOpen.update((v) => !v);
    this.clearForm();
  }

  private clearForm(): void {
    this.formTitle.set('');
    this.formType.set('collection');
    this.formDescription.set('');
  }

  protected async create(): Promise<void> {
    if (this.sending() || !this.formTitle().trim()) return;
    const workspaceId = this.workspaceId();
    if (!workspaceId) {
      this.toasts.error(COLLECTIONS_TEXTS.noWorkspace);
      return;
    }
    const body = createBody(workspaceId, { title: this.formTitle(), description: this.formDescription(), collectionType: this.formType() });
    if (!body) return;
    this.sending.set(true);
    try {
      const created = await this.api.create(body);
      this.toasts.success(`Collection "${created?.title ?? body['title']}" created`);
      this.formOpen.set(false);
      this.clearForm();
      void this.reload();
    } catch (e) {
      console.error('[CollectionsList] Failed to create collection:', errorText(e));
      this.toasts.error(COLLECTIONS_TEXTS.createFailed);
    }
    this.sending.set(false);
  }

  protected open(collection: Collection): void {
    void this.router.navigate(['/collections', collection.id]);
  }

  protected async remove(collection: Collection, event: Event): Promise<void> {
    event.stopPropagation();
    if (!(await this.confirmer.confirm(`Delete "${collection.title}"? This action cannot be undone.`))) return;
    if (await this.act(COLLECTIONS_TEXTS.deleteFailed, () => this.api.delete(collection.id), COLLECTIONS_TEXTS.deleted)) {
      void this.reload();
    }
  }
}
