import { formatMinutes } from '../shared/time-format';
import { DocNode } from './veldoc';

export interface MarkdownContent {
  readonly type: 'markdown';
  readonly text: string;
}

export interface VeldocContent {
  readonly type: 'veldoc';
  readonly json: DocNode;
  readonly text: string;
  readonly markdown: string;
}

export interface RecordingContent {
  readonly type: 'recording';
  readonly recordingId: string;
  readonly duration: number;
  readonly mimeType: string;
  readonly fileSize: number;
}

export interface MixedContent {
  readonly type: 'mixed';
  readonly json: DocNode;
  readonly text: string;
  readonly markdown: string;
  readonly recordingId: string;
  readonly duration: number;
  readonly mimeType: string;
  readonly fileSize: number;
}

export type SparkContent = MarkdownContent | VeldocContent | RecordingContent | MixedContent;

export interface DeviceInfo {
  readonly userAgent: string;
  readonly platform: string;
  readonly language: string;
}

export interface SparkMetadata {
  readonly capturedAt?: string;
  readonly capturedTimezone?: string;
  readonly location?: unknown;
  readonly device?: DeviceInfo;
  readonly tags?: readonly string[];
  readonly recording?: { readonly duration: number; readonly mimeType: string };
}

export interface Spark {
  readonly id: string;
  readonly title: string;
  readonly content: SparkContent | null;
  readonly metadata?: SparkMetadata | null;
  readonly recordingId?: string | null;
  readonly createdAt: string;
  readonly updatedAt: string;
}

export interface SparkType {
  readonly icon: string;
  readonly listLabel: string;
  readonly detailLabel: string;
}

const TYPES: Record<string, SparkType> = {
  recording: { icon: 'mic', listLabel: 'Voice', detailLabel: 'Voice Note' },
  markdown: { icon: 'edit_note', listLabel: 'Text', detailLabel: 'Text Note' },
  veldoc: { icon: 'article', listLabel: 'Rich Text', detailLabel: 'Rich Text' },
  mixed: { icon: 'library_music', listLabel: 'Mixed', detailLabel: 'Mixed Note' },
};

const NOTE: SparkType = { icon: 'note', listLabel: 'Note', detailLabel: 'Note' };

export function sparkType(content: SparkContent | null | undefined): SparkType {
  return (content?.type && TYPES[content.type]) || NOTE;
}

/** Seconds as "m:ss". */
export function formatDuration(seconds: number | null | undefined): string {
  return formatMinutes(seconds ?? 0);
}

/** Seconds as "mm:ss", for the running recording. */
export function formatClock(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(total / 60)).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}

function cut(text: string): string {
  return text.length > 100 ? text.slice(0, 100) + '...' : text;
}

/** A card's preview of the content. */
export function sparkPreview(content: SparkContent | null | undefined): string {
  switch (content?.type) {
    case 'markdown':
      return cut(content.text ?? '');
    case 'veldoc':
      return cut(content.text || content.markdown || '');
    case 'mixed':
      return cut(content.markdown || content.text || '');
    case 'recording':
      return `Voice note (${formatDuration(content.duration)})`;
    default:
      return '';
  }
}

/** The text a spark shows: its markdown (or text) by kind; empty when it has none. */
export function sparkText(content: SparkContent | null | undefined): string {
  switch (content?.type) {
    case 'markdown':
      return content.text ?? '';
    case 'mixed':
    case 'veldoc':
      return content.markdown || content.text || '';
    default:
      return '';
  }
}

export function sparkRecordingId(content: SparkContent | null | undefined): string | null {
  return content?.type === 'recording' || content?.type === 'mixed' ? content.recordingId || null : null;
}

/** "voice-note-{time}.{ext}": the time with ":" and "." made "-", the extension by MIME type. */
export function voiceNoteName(mimeType: string, now: Date = new Date()): string {
  const time = now.toISOString().replace(/[:.]/g, '-');
  const ext = mimeType.includes('webm') ? 'webm' : mimeType.includes('mp4') ? 'm4a' : 'ogg';
  return `voice-note-${time}.${ext}`;
}

export const EDIT_ROLES: readonly string[] = ['superadmin', 'admin', 'user'];
export const DELETE_ROLES: readonly string[] = ['superadmin', 'admin'];

export function canEditSparks(role: string | null | undefined): boolean {
  return typeof role === 'string' && EDIT_ROLES.includes(role);
}

export function canDeleteSparks(role: string | null | undefined): boolean {
  return typeof role === 'string' && DELETE_ROLES.includes(role);
}
