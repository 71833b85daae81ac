import { computed, signal } from '@angular/core';

import { LatestRequest, ListReply, PAGE_SIZE, pageCount, pageToStepBackTo } from './latest-request';

/**
 * One page of a cloud list (20 records) and the loading of it. Only the reply
 * of the latest load is shown; a page past the first that comes back empty
 * while records remain steps back to the last page that has some. A list
 * screen keeps one and its template reads it directly.
 */
export class PagedList<T> {
  readonly rows = signal<readonly T[]>([]);
  readonly total = signal(0);
  readonly loading = signal(false);
  readonly page = signal(1);
  /** The number of pages of the whole list (at least 1). */
  readonly pages = computed(() => pageCount(this.total()));
  private readonly latest = new LatestRequest();

  /**
   * @param fetchPage reads the page at `offset` (its other parameters are the caller's)
   * @param failed told of a failed load (a superseded one is not told)
   * @param loaded told of every shown reply (to clear a selection, say)
   */
  constructor(
    private readonly fetchPage: (offset: number) => Promise<ListReply<T> | null>,
    private readonly failed: (error: unknown) => void,
    private readonly loaded: () => void = () => undefined,
  ) {}

  async load(): Promise<void> {
    const ticket = this.latest.begin();
    this.loading.set(true);
    try {
      const reply = await this.fetchPage((this.page() - 1) * PAGE_SIZE);
      if (!this.latest.isLatest(ticket)) return;
      const rows = reply?.data ?? [];
      const total = reply?.total ?? rows.length;
      const back = pageToStepBackTo(this.page(), rows.length, total);
      if (back !== null) {
        this.page.set(back);
        return this.load();
      }
      this.rows.set(rows);
      this.total.set(total);
      this.loading.set(false);
      this.loaded();
    } catch (e) {
      if (!this.latest.isLatest(ticket)) return;
      this.loading.set(false);
      this.failed(e);
    }
  }

  /** Loads `page` (from 1). */
  goTo(page: number): Promise<void> {
    this.page.set(page);
    return this.load();
  }
}
