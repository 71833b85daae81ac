export interface FileType {
  readonly icon: string;
  readonly color: string;
  readonly label: string;
}

const TYPES: readonly [(mime: string) => boolean, FileType][] = [
  [(m) => m.startsWith('audio/'), { icon: 'music-notes', color: '#8B5CF6', label: 'Audio' }],
  [(m) => m.startsWith('video/'), { icon: 'film-strip', color: '#EF4444', label: 'Video' }],
  [(m) => m.startsWith('image/'), { icon: 'image', color: '#3B82F6', label: 'Image' }],
  [(m) => m.includes('pdf'), { icon: 'file-pdf', color: '#DC2626', label: 'PDF' }],
  [(m) => m.includes('zip') || m.includes('archive'), { icon: 'file-zip', color: '#F59E0B', label: 'Archive' }],
  [(m) => m.includes('text') || m.includes('json'), { icon: 'file-text', color: '#10B981', label: 'Text' }],
  [(m) => m.includes('spreadsheet') || m.includes('excel'), { icon: 'file-xls', color: '#22C55E', label: 'Spreadsheet' }],
  [(m) => m.includes('presentation') || m.includes('powerpoint'), { icon: 'file-ppt', color: '#F97316', label: 'Presentation' }],
  [(m) => m.includes('word') || m.includes('document'), { icon: 'file-doc', color: '#2563EB', label: 'Document' }],
];

const OTHER: FileType = { icon: 'file', color: '#6B7280', label: 'File' };

/** The icon (phosphor set), colour and label of a MIME type; the first match wins. */
export function fileType(mime: string | null | undefined): FileType {
  if (!mime) return OTHER;
  return TYPES.find(([test]) => test(mime))?.[1] ?? OTHER;
}

export type BadgeTone = 'success' | 'warning' | 'info' | 'error';

const BADGES: Record<string, [BadgeTone, string]> = {
  completed: ['success', 'Completed'],
  pending: ['warning', 'Pending'],
  uploading: ['info', 'Uploading'],
  interrupted: ['warning', 'Interrupted'],
  failed: ['error', 'Failed'],
  aborted: ['error', 'Aborted'],
};

export function statusBadge(status: string): { readonly tone: BadgeTone; readonly label: string } {
  const [tone, label] = BADGES[status] ?? ['info', status];
  return { tone, label };
}

const DAY_MS = 86_400_000;

/** How long ago a file went to the recycle bin, in whole days. */
export function deletedAgo(deletedAt: string | null | undefined, now: Date): string {
  if (!deletedAt) return 'Unknown';
  const at = new Date(deletedAt).getTime();
  if (Number.isNaN(at)) return 'Unknown';
  const days = Math.floor((now.getTime() - at) / DAY_MS);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 7) return `${days} days ago`;
  if (days < 30) return `${Math.floor(days / 7)} weeks ago`;
  return `${Math.floor(days / 30)} months ago`;
}

/** The text after the last dot in capitals; null when the name has none. */
export function extensionBadge(name: string): string | null {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : null;
}

export type PreviewKind = 'image' | 'video' | 'audio' | 'pdf' | 'frame' | 'none';

const FRAMED = new Set(['application/json', 'application/xml', 'application/javascript']);

export function previewKind(mime: string | null | undefined): PreviewKind {
  if (!mime) return 'none';
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('video/')) return 'video';
  if (mime.startsWith('audio/')) return 'audio';
  if (mime === 'application/pdf') return 'pdf';
  if (mime.startsWith('text/') || FRAMED.has(mime)) return 'frame';
  return 'none';
}
