import { SparkContent, SparkMetadata } from '../spark-model/spark';

/** What the note dialogs open with. */
export interface SparkDialogData {
  readonly mode: 'create' | 'edit';
  readonly sparkId?: string;
  readonly title?: string;
  readonly content?: SparkContent | null;
  readonly metadata?: SparkMetadata | null;
  /** A new voice note's audio, its duration (seconds) and type. */
  readonly audio?: Blob | null;
  readonly duration?: number;
  readonly mimeType?: string;
}

/** What the note dialogs close with; a cancel gives an empty title, null content and empty metadata. */
export interface SparkDialogResult {
  readonly title: string;
  readonly content: SparkContent | null;
  readonly metadata: SparkMetadata;
  readonly audio?: Blob | null;
  readonly cancelled: boolean;
}

export const CANCELLED_RESULT: SparkDialogResult = { title: '', content: null, metadata: {}, cancelled: true };
