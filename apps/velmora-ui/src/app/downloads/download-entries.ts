/** The state of one model download, as the application reports it. */
export interface DownloadStatus {
  readonly state: string;
  readonly error?: string;
}

/** One line of the download drawer; also the payload of "quib:download-progress". */
export interface DownloadEntry {
  readonly taskId: string;
  readonly modelName: string;
  readonly downloadedBytes: number;
  readonly totalBytes: number | null;
  readonly speedBps: number;
  readonly status: DownloadStatus;
}

/** A record of `get_quib_download_tasks`. */
export interface DownloadTaskRecord {
  readonly id: string;
  readonly status?: DownloadStatus | null;
  readonly downloadedBytes: number;
  readonly totalBytes: number | null;
  readonly speedBps: number;
  readonly metadata?: Record<string, string> | null;
}

export const DOWNLOAD_PROGRESS_EVENT = 'quib:download-progress';

const STATE_ORDER = ['active', 'queued', 'paused', 'completed', 'failed', 'cancelled'];
const MIB = 1024 * 1024;
const DISPLAY_NAMES: Record<string, string> = {
  'quib-tessel-lite': 'Tessel Lite',
  'quib-tessel-lite-proteus': 'Tessel Lite',
  'quib-tessel': 'Tessel Core',
  'quib-tessel-proteus': 'Tessel Core',
};

export function isBusy(entry: DownloadEntry): boolean {
  return entry.status?.state === 'active' || entry.status?.state === 'queued';
}

/** The drawer entry of a listed task, or null for one that has ended. */
export function entryFromRecord(record: DownloadTaskRecord): DownloadEntry | null {
  const state = record.status?.state;
  if (!record.status || state === 'completed' || state === 'cancelled') return null;
  return {
    taskId: record.id,
    modelName: record.metadata?.['model_name'] || record.id,
    downloadedBytes: record.downloadedBytes,
    totalBytes: record.totalBytes,
    speedBps: record.speedBps,
    status: record.status,
  };
}

/** Entries by state (active first), keeping the order of arrival within a state. */
export function orderEntries(entries: readonly DownloadEntry[]): DownloadEntry[] {
  const rank = (e: DownloadEntry) => {
    const i = STATE_ORDER.indexOf(e.status?.state);
    return i < 0 ? STATE_ORDER.length : i;
  };
  return entries
    .map((entry, arrival) => ({ entry, arrival }))
    .sort((a, b) => rank(a.entry) - rank(b.entry) || a.arrival - b.arrival)
    .map((x) => x.entry);
}

export function headerText(entries: readonly DownloadEntry[]): string {
  const busy = entries.filter(isBusy).length;
  return busy > 0 ? ` Downloading ${busy} model${busy > 1 ? 's' : ''} ` : ' Downloads complete ';
}

export function megabytes(bytes: number): string {
  return (bytes / MIB).toFixed(0);
}

export function speedText(bytesPerSecond: number): string {
  return bytesPerSecond > MIB ? `${(bytesPerSecond / MIB).toFixed(1)} MB/s` : `${(bytesPerSecond / 1024).toFixed(0)} KB/s`;
}

export function detailText(entry: DownloadEntry): string {
  const state = entry.status?.state;
  switch (state) {
    case 'active': {
      const total = entry.totalBytes ? megabytes(entry.totalBytes) : '?';
      return `${megabytes(entry.downloadedBytes)} / ${total} MB · ${speedText(entry.speedBps)}`;
    }
    case 'queued':
      return ' Queued ';
    case 'completed':
      return ' Complete ';
    case 'failed':
      return entry.status.error ? ` Failed: ${entry.status.error}` : ' Failed';
    case 'cancelled':
      return ' Cancelled ';
    default:
      return ` ${state} `;
  }
}

/** The bar of an active download with a known total, as a percent from 0 to 100; null without one. */
export function progressPercent(entry: DownloadEntry): number | null {
  if (entry.status?.state !== 'active' || !entry.totalBytes) return null;
  return Math.min(100, Math.max(0, (entry.downloadedBytes / entry.totalBytes) * 100));
}

export function modelDisplayName(name: string): string {
  return DISPLAY_NAMES[name] ?? name;
}
