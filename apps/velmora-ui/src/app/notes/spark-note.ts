import { SparkContent, SparkMetadata } from '../spark-model/spark';
import { DocNode, fromMarkdown, isEmptyDocument, toMarkdown, toPlainText } from '../spark-model/veldoc';

/** The recording a note carries: a new one, or the one of the spark being edited. */
export interface NoteRecording {
  readonly recordingId: string;
  readonly duration: number;
  readonly mimeType: string;
  readonly fileSize: number;
}

/** The document a dialog starts from: the stored document, else the text read from markdown. */
export function initialDocument(content: SparkContent | null | undefined): DocNode {
  if ((content?.type === 'veldoc' || content?.type === 'mixed') && content.json) return content.json;
  if (content?.type === 'markdown' && content.text) return fromMarkdown(content.text);
  if (content?.type === 'mixed' && content.text) return fromMarkdown(content.text);
  return fromMarkdown('');
}

/** The recording kept by an edited spark ("recording" or "mixed" content); null for others. */
export function existingRecording(content: SparkContent | null | undefined): NoteRecording | null {
  if (content?.type !== 'recording' && content?.type !== 'mixed') return null;
  return { recordingId: content.recordingId, duration: content.duration, mimeType: content.mimeType, fileSize: content.fileSize };
}

/**
 * The content saved from the editor's document: with a recording "recording"
 * (empty document) or "mixed"; without one null (empty) or "veldoc".
 */
export function buildSparkContent(doc: DocNode, recording: NoteRecording | null): SparkContent | null {
  const empty = isEmptyDocument(doc);
  if (recording) {
    if (empty) return { type: 'recording', ...recording };
    return { type: 'mixed', json: doc, text: toPlainText(doc), markdown: toMarkdown(doc), ...recording };
  }
  if (empty) return null;
  return { type: 'veldoc', json: doc, text: toPlainText(doc), markdown: toMarkdown(doc) };
}

export interface MetadataInput {
  readonly metadata: SparkMetadata | null | undefined;
  readonly tags: readonly string[];
  /** Set for a new voice note: its duration (seconds) and type. */
  readonly recording?: { readonly duration?: number; readonly mimeType?: string } | null;
  readonly now?: Date;
}

/** The metadata saved with a note. */
export function buildSparkMetadata({ metadata, tags, recording, now = new Date() }: MetadataInput): SparkMetadata {
  const out: Record<string, unknown> = {
    capturedAt: metadata?.capturedAt ?? now.toISOString(),
    capturedTimezone: metadata?.capturedTimezone ?? Intl.DateTimeFormat().resolvedOptions().timeZone,
  };
  if (metadata?.location !== undefined) out['location'] = metadata.location;
  out['device'] = metadata?.device ?? {
    userAgent: navigator.userAgent,
    platform: navigator.platform || 'unknown',
    language: navigator.language,
  };
  if (tags.length > 0) out['tags'] = [...tags];
  if (recording) out['recording'] = { duration: recording.duration ?? 0, mimeType: recording.mimeType || 'audio/webm' };
  return out as SparkMetadata;
}
