/**
 * Numbers the loads of one list so that only the reply of the latest load is
 * shown: a slow reply of a load that a newer one has replaced is dropped.
 */
export class LatestRequest {
  private counter = 0;

  /** Starts a load; the answer tells `isLatest` which load it was. */
  begin(): number {
    return ++this.counter;
  }

  /** The ticket of the load begun last: work started for it later holds the same one. */
  latest(): number {
    return this.counter;
  }

  isLatest(ticket: number): boolean {
    return ticket === this.counter;
  }
}

export const PAGE_SIZE = 20;

/** A list reply: the records of the page and the count of every match. */
export interface ListReply<T> {
  readonly data?: readonly T[] | null;
  readonly total?: number | null;
}

/**
 * The page to show instead when a page past the first came back empty while
 * records remain (they were deleted meanwhile): the last page that has any.
 * Null when the page stands.
 */
export function pageToStepBackTo(page: number, rows: number, total: number, pageSize = PAGE_SIZE): number | null {
  if (page <= 1 || rows > 0 || total <= 0) return null;
  return Math.max(1, Math.min(page - 1, Math.ceil(total / pageSize)));
}

export function pageCount(total: number, pageSize = PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / pageSize));
}
