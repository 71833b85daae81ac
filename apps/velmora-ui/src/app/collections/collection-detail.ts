import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { PermissionsService } from '../access/permissions-service';
import { errorText } from '../bridge/error-text';
import { ToastService } from '../overlays/toast-service';
import { artTypeIcon, artTypeLabel, isArtType } from '../projects/art-types';
import { formatShortDate } from '../shared/calendar-day';
import { ConfirmService } from '../shared/confirm-service';
import { PixelIcon } from '../shared/icon';
import { LatestRequest } from '../shared/latest-request';
import { screenAction } from '../shared/screen-action';
import { onRouteId } from '../shared/route-id';
import { CollectionDetail, CollectionMember, FORM_TYPES, collectionTypeIcon, collectionTypeLabel, updateBody } from './collection';
import { VelmoraCollectionsService } from './collections-service';

export const COLLECTION_TEXTS = {
  updated: 'Collection updated',
  updateFailed: 'Failed to update collection',
  added: 'Project added to collection',
  addFailed: 'Failed to add project',
  removed: 'Project removed',
  removeFailed: 'Failed to remove project',
  deleted: 'Collection deleted',
  deleteFailed: 'Failed to delete collection',
} as const;

/** One collection: its facts, editing, and its ordered member projects. */
@Component({
  selector: 'velmora-collection-detail',
  imports: [PixelIcon],
  templateUrl: './collection-detail.html',
  styleUrls: ['../shared/screen.css', '../shared/cloud-cards.css'],
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class CollectionDetailComponent {
  private readonly api = inject(VelmoraCollectionsService);
  private readonly permissions = inject(PermissionsService);
  private readonly toasts = inject(ToastService);
  private readonly confirmer = inject(ConfirmService);
  private readonly router = inject(Router);

  protected readonly formTypes = FORM_TYPES;
  protected readonly id = signal<string | null>(null);
  protected readonly collection = signal<CollectionDetail | null>(null);
  protected readonly loading = signal(true);
  protected readonly failed = signal(false);
  protected readonly tab = signal<'overview' | 'projects'>('overview');
  protected readonly editing = signal(false);
  protected readonly editTitle = signal('');
  protected readonly editType = signal('collection');
  protected readonly editDescription = signal('');
  protected readonly addOpen = signal(false);
  protected readonly addId = signal('');
  protected readonly members = computed(() => this.collection()?.projects ?? []);
  protected readonly canUpdate = computed(() => this.permissions.can('update', 'Collection'));
  protected readonly canDelete = computed(() => this.permissions.can('delete', 'Collection'));
  protected readonly typeLabel = collectionTypeLabel;
  protected readonly typeIcon = collectionTypeIcon;
  protected readonly artIcon = artTypeIcon;
  protected readonly artLabel = artTypeLabel;
  protected readonly knownArt = isArtType;
  protected readonly date = (d: string | null | undefined) => formatShortDate(d);
  /** One ticket per route id: replies for an older one are dropped. */
  private readonly opened = new LatestRequest();

  constructor() {
    onRouteId((id) => {
      this.opened.begin();
      this.id.set(id);
      this.collection.set(null);
      this.editing.set(false);
      this.addOpen.set(false);
      this.addId.set('');
      void this.load(true);
    });
  }

  private act(failed: string, work: () => Promise<unknown>, done?: string): Promise<boolean> {
    return screenAction(this.toasts, 'CollectionDetail', failed, work, done);
  }

  private async load(first = false): Promise<void> {
    const id = this.id();
    const ticket = this.opened.latest();
    if (first) {
      this.loading.set(true);
      this.failed.set(false);
    }
    try {
      if (!id) throw new Error('No collection id');
      const collection = await this.api.get(id);
      if (!this.opened.isLatest(ticket)) return;
      this.collection.set(collection);
    } catch (e) {
      if (!this.opened.isLatest(ticket)) return;
      console.error('[CollectionDetail] Failed to load collection:', errorText(e));
      if (first) this.failed.set(true);
    }
    this.loading.set(false);
  }

  protected back(): void {
    void this.router.navigate(['/collections']);
  }

  protected startEdit(): void {
    const c = this.collection();
    if (!c) return;
    this.editTitle.set(c.title);
    this.editType.set(c.collectionType);
    this.editDescription.set(c.description ?? '');
    this.editing.set(true);
  }

  protected async save(): Promise<void> {
    const id = this.id();
    const body = updateBody({ title: this.editTitle(), description: this.editDescription(), collectionType: this.editType() });
    if (!id || !body) return;
    if (await this.act(COLLECTION_TEXTS.updateFailed, () => this.api.update(id, body), COLLECTION_TEXTS.updated)) {
      this.editing.set(false);
      void this.load();
    }
  }

  protected toggleAdd(): void {
    this.addOpen.update((v) => !v);
    this.addId.set('');
  }

  protected async addProject(): Promise<void> {
    const id = this.id();
    const projectId = this.addId().trim();
    if (!id || !projectId) return;
    if (await this.act(COLLECTION_TEXTS.addFailed, () => this.api.addProject(id, projectId), COLLECTION_TEXTS.added)) {
      this.addOpen.set(false);
      this.addId.set('');
      void this.load();
    }
  }

  protected openProject(member: CollectionMember): void {
    void this.router.navigate(['/projects', member.projectId]);
  }

  protected async removeProject(member: CollectionMember, event: Event): Promise<void> {
    event.stopPropagation();
    const id = this.id();
    if (!id) return;
    if (!(await this.confirmer.confirm(`Remove "${member.projectTitle || member.projectId}" from this collection?`))) return;
    if (await this.act(COLLECTION_TEXTS.removeFailed, () => this.api.removeProject(id, member.projectId), COLLECTION_TEXTS.removed)) {
      void this.load();
    }
  }

  protected async remove(): Promise<void> {
    const c = this.collection();
    if (!c) return;
    if (!(await this.confirmer.confirm(`Delete "${c.title}"? This action cannot be undone.`))) return;
    if (await this.act(COLLECTION_TEXTS.deleteFailed, () => this.api.delete(c.id), COLLECTION_TEXTS.deleted)) {
      void this.router.navigate(['/collections']);
    }
  }
}
