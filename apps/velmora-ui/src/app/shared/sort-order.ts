export type SortDir = 'asc' | 'desc';

/** A list's sorted column and direction. */
export interface SortOrder<F extends string = string> {
  readonly orderBy: F;
  readonly orderDir: SortDir;
}

/** Choosing the sorted column flips its direction; another column sorts descending. */
export function nextSort<F extends string>(current: SortOrder, field: F): SortOrder<F> {
  if (current.orderBy === field) return { orderBy: field, orderDir: current.orderDir === 'asc' ? 'desc' : 'asc' };
  return { orderBy: field, orderDir: 'desc' };
}

/** The arrow a sorted column shows; empty for the others. */
export function sortArrow(current: SortOrder, field: string): string {
  if (current.orderBy !== field) return '';
  return current.orderDir === 'asc' ? '↑' : '↓';
}
