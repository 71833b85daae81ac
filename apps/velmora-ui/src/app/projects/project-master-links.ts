import { DestroyRef, Injectable, inject, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { Master } from '../masters/master';
import { LatestRequest } from '../shared/latest-request';
import { ContextService } from '../workspace/context-service';
import { DETAIL_TEXTS, ProjectDetailStore } from './project-detail-store';

export const SEARCH_DELAY_MS = 300;

/** The search text worth sending: at least 2 characters once trimmed, else null (and the results cleared). */
export function masterSearchText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed.length >= 2 ? trimmed : null;
}

/**
 * Linking masters to the open project: the search box (typed text is sent
 * after a pause, only the latest reply is shown) and the link and unlink
 * actions. The search stays as it is while another tab is open.
 */
@Injectable()
export class ProjectMasterLinks {
  private readonly store = inject(ProjectDetailStore);
  private readonly context = inject(ContextService);

  readonly searchOpen = signal(false);
  readonly searchText = signal('');
  readonly results = signal<readonly Master[]>([]);

  private readonly search = new LatestRequest();
  private searchTimer: ReturnType<typeof setTimeout> | null = null;
  private lastSearched: string | null = null;

  constructor() {
    inject(DestroyRef).onDestroy(() => this.clearSearchTimer());
  }

  /** Closes the search and drops any reply still due (another project opens). */
  reset(): void {
    this.clearSearchTimer();
    this.search.begin();
    this.searchOpen.set(false);
    this.searchText.set('');
    this.results.set([]);
    this.lastSearched = null;
  }

  toggleSearch(): void {
    this.searchOpen.update((v) => !v);
    this.searchText.set('');
    this.results.set([]);
    this.lastSearched = null;
    this.clearSearchTimer();
  }

  typeSearch(text: string): void {
    this.searchText.set(text);
    this.clearSearchTimer();
    const query = masterSearchText(text);
    if (query === null) {
      this.search.begin();
      this.results.set([]);
      this.lastSearched = null;
      return;
    }
    this.searchTimer = setTimeout(() => {
      this.searchTimer = null;
      if (query !== this.lastSearched) void this.runSearch(query);
    }, SEARCH_DELAY_MS);
  }

  private async runSearch(query: string): Promise<void> {
    this.lastSearched = query;
    const ticket = this.search.begin();
    try {
      const reply = await this.store.mastersApi.list({ workspaceId: this.context.selectedWorkspaceId() ?? undefined, search: query, limit: 20 });
      if (!this.search.isLatest(ticket)) return;
      const id = this.store.id();
      this.results.set((reply?.data ?? []).filter((m) => m.projectId !== id));
    } catch (e) {
      if (this.search.isLatest(ticket)) console.error('[ProjectDetail] Master search failed:', errorText(e));
    }
  }

  async link(master: Master): Promise<void> {
    const id = this.store.id();
    if (!id) return;
    if (await this.store.act(DETAIL_TEXTS.linkFailed, () => this.store.mastersApi.update(master.id, { projectId: id }), `Linked "${master.title}"`)) {
      this.searchOpen.set(false);
      this.searchText.set('');
      this.results.set([]);
      void this.store.loadMasters();
      void this.store.loadProject();
    }
  }

  async unlink(master: Master, event: Event): Promise<void> {
    event.stopPropagation();
    if (await this.store.act(DETAIL_TEXTS.unlinkFailed, () => this.store.mastersApi.update(master.id, { projectId: null }), `Unlinked "${master.title}"`)) {
      void this.store.loadMasters();
      void this.store.loadProject();
    }
  }

  isLinkedElsewhere(master: Master): boolean {
    return !!master.projectId && master.projectId !== this.store.id();
  }

  private clearSearchTimer(): void {
    if (this.searchTimer !== null) clearTimeout(this.searchTimer);
    this.searchTimer = null;
  }
}
