/**
 * Byte counts as the screens write them. Each screen keeps its own rounding
 * (the tests of each pin it): the storage widget and file tables, the drive
 * settings, the file pickers; the upload panel builds on `scaledBytes`.
 */

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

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

/** Bytes as the drive settings write them: "1.5 MB", "2 KB"; terabytes are the largest unit. */
export function formatDriveBytes(bytes: number): string {
  if (!bytes || bytes <= 0) return '0 B';
  const [value, unit] = scaledBytes(bytes, UNITS);
  return `${value.toFixed(UNITS.indexOf(unit) >= 2 ? 1 : 0)} ${unit}`;
}

/** A file size for the pickers: "{n} B" under 1024, "{x} KB" under 1 MiB, else "{x} MB" (one decimal). */
export function formatFileSize(bytes: number | null | undefined): string {
  const n = Math.max(0, bytes ?? 0);
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}
