const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** A percent kept within 0 to 100; anything unreadable is 0. */
export function clampPercent(value: number): number {
  return Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
}

/** A byte count divided by 1024 while at least 1024, up to the last of `units`: the value and its unit. */
export function scaledBytes(bytes: number, units: readonly string[]): [number, string] {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return [value, units[unit]];
}

/** "1.5 KB", "2 GB": divided by 1024 while at least 1024 (terabytes at most), two decimals at most. */
export function formatStorageSize(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return '0 B';
  const [value, unit] = scaledBytes(bytes, UNITS);
  return `${Number(value.toFixed(2))} ${unit}`;
}

/** The used share of a drive, rounded; 0 when its size is unknown. */
export function driveUsedPercent(totalBytes: number | undefined, freeBytes: number | undefined): number {
  if (!totalBytes) return 0;
  return clampPercent(Math.round(((totalBytes - (freeBytes ?? 0)) / totalBytes) * 100));
}

export type QuotaColor = 'error' | 'warning' | 'primary';

export function quotaColor(usedPercentage: number): QuotaColor {
  if (usedPercentage >= 90) return 'error';
  if (usedPercentage >= 70) return 'warning';
  return 'primary';
}

export const QUOTA_COLORS: Record<QuotaColor, string> = {
  error: 'var(--color-error-500)',
  warning: 'var(--color-warning-500)',
  primary: 'var(--color-primary-500)',
};
