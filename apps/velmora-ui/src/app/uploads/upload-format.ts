import { scaledBytes } from '../shared/byte-format';

const PANEL_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const DIALOG_UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

/** Sizes in the upload panel: base 1024, one decimal ("0 B" for zero). */
export function formatPanelBytes(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return '0 B';
  const [value, unit] = scaledBytes(bytes, PANEL_UNITS);
  return `${value.toFixed(1)} ${unit}`;
}

/** Sizes in the duplicate dialog: base 1024, at most two decimals, "Bytes" for the smallest unit. */
export function formatDialogBytes(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return '0 Bytes';
  const [value, unit] = scaledBytes(bytes, DIALOG_UNITS);
  return `${Number(value.toFixed(2))} ${unit}`;
}

/** The time left: "{n}s" under a minute, "{n}m" under an hour, else "{n}h", rounded. */
export function formatTimeLeft(seconds: number): string {
  if (seconds < 60) return `${Math.round(seconds)}s`;
  if (seconds < 3600) return `${Math.round(seconds / 60)}m`;
  return `${Math.round(seconds / 3600)}h`;
}

/**
 * A file name cut to fit 30 characters: the first (30 − extension length − 4)
 * characters of the base name, "...", a dot and the extension.
 */
export function shortName(name: string, max = 30): string {
  if (name.length <= max) return name;
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return name.slice(0, max - 3) + '...';
  const ext = name.slice(dot + 1);
  const keep = Math.max(1, max - ext.length - 4);
  return `${name.slice(0, keep)}...${'.'}${ext}`;
}

/** When an interrupted upload expires: "expired", "in {d}d {h}h", "in {h}h" or "soon". */
export function expiryText(expiresAt: Date, now: Date): string {
  const ms = expiresAt.getTime() - now.getTime();
  if (ms <= 0) return 'expired';
  const hours = Math.floor(ms / 3_600_000);
  const days = Math.floor(hours / 24);
  if (days >= 1) return `in ${days}d ${hours % 24}h`;
  if (hours >= 1) return `in ${hours}h`;
  return 'soon';
}

/** The icon of an entry by MIME type. */
export function uploadIcon(type: string): string {
  if (type.startsWith('audio/')) return 'audio_file';
  if (type.startsWith('video/')) return 'video_file';
  if (type.startsWith('image/')) return 'image';
  if (type.includes('pdf')) return 'picture_as_pdf';
  if (type.includes('zip') || type.includes('archive')) return 'folder_zip';
  return 'description';
}
