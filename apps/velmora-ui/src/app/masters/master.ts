/** The musical facts of a master. */
export interface MusicMetadata {
  readonly artist?: string;
  readonly album?: string;
  readonly title?: string;
  readonly genre?: string;
  readonly year?: number;
  readonly trackNumber?: number;
  readonly bpm?: number;
  readonly key?: string;
  /** Seconds. */
  readonly duration?: number;
}

export type MasterStatus = 'draft' | 'processing' | 'completed' | 'archived';

/** A master of the cloud work space, as the API gives it. */
export interface Master {
  readonly id: string;
  readonly workspaceId?: string;
  readonly title: string;
  readonly description?: string | null;
  readonly status: MasterStatus | string;
  readonly musicMetadata?: MusicMetadata | null;
  readonly sourceFileId?: string | null;
  readonly coverFileId?: string | null;
  readonly projectId?: string | null;
  readonly createdAt: string;
  readonly updatedAt: string;
}

/** A file attached to a master: its source, renditions, videos, cover art or stems. */
export interface MasterArtifact {
  readonly id: string;
  readonly artifactType: string;
  readonly fileId?: string | null;
  readonly label?: string | null;
  readonly createdAt?: string;
}

export interface MasterDetail extends Master {
  readonly artifacts?: readonly MasterArtifact[] | null;
}

export const MASTER_STATUSES: readonly { value: MasterStatus; label: string; icon: string }[] = [
  { value: 'draft', label: 'Draft', icon: 'edit' },
  { value: 'processing', label: 'Processing', icon: 'hourglass_top' },
  { value: 'completed', label: 'Completed', icon: 'check_circle' },
  { value: 'archived', label: 'Archived', icon: 'archive' },
];

export function masterStatusIcon(status: string | null | undefined): string {
  return MASTER_STATUSES.find((s) => s.value === status)?.icon ?? 'help';
}

/** The artifact types offered for upload, with their labels. */
export const MASTER_ARTIFACT_TYPES: readonly { value: string; label: string }[] = [
  { value: 'source', label: 'Source Audio' },
  { value: 'wav', label: 'WAV' },
  { value: 'mp3', label: 'MP3' },
  { value: 'flac', label: 'FLAC' },
  { value: 'cover_art', label: 'Cover Art' },
  { value: 'music_video', label: 'Music Video' },
  { value: 'promo_vid', label: 'Promo Video' },
  { value: 'shorts', label: 'Shorts' },
];

const AUDIO_TYPES = ['source', 'wav', 'mp3', 'flac'];

/** True for an artifact type that holds audio (the source, renditions and stems). */
export function isAudioType(type: string): boolean {
  return AUDIO_TYPES.includes(type) || type.startsWith('stem_');
}

/** Audio artifacts are those with a file whose type holds audio. */
export function isAudioArtifact(artifact: MasterArtifact): boolean {
  return !!artifact.fileId && isAudioType(artifact.artifactType);
}

export function masterArtifactIcon(type: string): string {
  if (type === 'source') return 'audio_file';
  if (['wav', 'mp3', 'flac'].includes(type)) return 'music_note';
  if (type === 'cover_art') return 'image';
  if (['music_video', 'promo_vid', 'shorts'].includes(type)) return 'videocam';
  if (type.startsWith('stem_')) return 'graphic_eq';
  return 'insert_drive_file';
}
