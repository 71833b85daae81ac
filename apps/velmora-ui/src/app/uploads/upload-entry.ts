export type UploadStatus =
  | 'pending'
  | 'initializing'
  | 'uploading'
  | 'completing'
  | 'completed'
  | 'failed'
  | 'cancelled'
  | 'interrupted';

/** The record of a file already in the work space, as the duplicate check names it. */
export interface ExistingFile {
  readonly id: string;
  readonly name: string;
  readonly createdAt?: string;
  readonly path?: string | null;
}

/**
 * What an entry knows of its file: the picked file itself, or, for an upload
 * loaded from the server, only its name, size and type until the user picks
 * the file again.
 */
export type UploadFile = Pick<File, 'name' | 'size' | 'type'>;

/** One queued file and how far its upload has gone. */
export interface UploadEntry {
  readonly id: string;
  readonly fileId: string | null;
  readonly file: UploadFile;
  readonly workspaceId: string;
  readonly status: UploadStatus;
  readonly progress: number;
  readonly bytesUploaded: number;
  readonly uploadSpeed: number;
  readonly estimatedTimeRemaining?: number;
  readonly startedAt: Date;
  readonly completedAt?: Date;
  readonly error?: string;
  readonly uploadId?: string;
  readonly totalParts?: number;
  readonly uploadedParts?: number;
  readonly partSize?: number;
  readonly contentHash?: string;
  readonly firstChunkHash?: string;
  readonly canResume?: boolean;
  readonly uploadExpiresAt?: Date;
  readonly isResuming?: boolean;
  readonly isDuplicate?: boolean;
  readonly duplicateFileInfo?: ExistingFile;
  readonly duplicateHandled?: boolean;
}

export type UploadChanges = Partial<Omit<UploadEntry, 'id'>>;

export const ACTIVE_STATUSES: readonly UploadStatus[] = ['pending', 'initializing', 'uploading', 'completing'];

export function isActive(entry: UploadEntry): boolean {
  return ACTIVE_STATUSES.includes(entry.status);
}
