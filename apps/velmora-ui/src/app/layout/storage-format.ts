/** A percent kept within 0 to 100; anything unreadable is 0. */
export function clampPercent(value: number): number {
  return Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;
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
