export type SortDir = 'asc' | 'desc';

export interface FileSort {
  readonly orderBy: string;
  readonly orderDir: SortDir;
}

/** Choosing the sorted column flips its direction; another column sorts descending. */
export function nextSort(current: FileSort, field: string): FileSort {
  if (current.orderBy === field) return { orderBy: field, orderDir: current.orderDir === 'asc' ? 'desc' : 'asc' };
  return { orderBy: field, orderDir: 'desc' };
}

/** The arrow a sorted column shows; empty for the others. */
export function sortArrow(current: FileSort, field: string): string {
  if (current.orderBy !== field) return '';
  return current.orderDir === 'asc' ? '↑' : '↓';
}
