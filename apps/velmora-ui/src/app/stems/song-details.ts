import { formatDriveBytes } from '../shared/byte-format';
import { formatDuration } from './progress-label';

/** What the song details dialog answers when the user confirms. */
export interface SongDetails {
  readonly filePath: string;
  readonly artist: string;
  readonly songName: string;
  readonly mastersDriveId: string | null;
  readonly stemsDriveId: string | null;
}

/** The reply of `extract_audio_metadata`. */
export interface AudioMetadata {
  readonly artist: string;
  readonly title: string;
  readonly album: string | null;
  readonly durationSecs?: number;
  readonly format: string | null;
  readonly sampleRate: number | null;
  readonly bitDepth: number | null;
  readonly channels: number | null;
  readonly source: 'tags' | 'filename' | 'mixed' | string;
}

/** The fields the dialog fills when the metadata cannot be read: the file name without its extension. */
export function guessFromPath(path: string): { artist: string; songName: string } {
  const name = path.replaceAll('\\', '/').split('/').at(-1) || 'Untitled';
  const dot = name.lastIndexOf('.');
  return { artist: 'Unknown Artist', songName: dot >= 0 ? name.slice(0, dot) : name };
}

/** The record of a confirmed dialog: blank fields become their placeholders, empty drive choices the default. */
export function confirmedDetails(
  filePath: string,
  form: { artist: string; songName: string; mastersDriveId: string; stemsDriveId: string },
): SongDetails {
  return {
    filePath,
    artist: form.artist.trim() || 'Unknown Artist',
    songName: form.songName.trim() || 'Untitled',
    mastersDriveId: form.mastersDriveId || null,
    stemsDriveId: form.stemsDriveId || null,
  };
}

/** The tags under the form: format, duration, and the sample rate and bit depth when known. */
export function metadataTags(meta: AudioMetadata | null): string[] {
  if (!meta?.durationSecs) return [];
  const tags = [(meta.format ?? '').toUpperCase(), formatDuration(meta.durationSecs * 1000)].filter((t) => t !== '');
  if (meta.sampleRate) tags.push(`${(meta.sampleRate / 1000).toFixed(1)}kHz`);
  if (meta.bitDepth) tags.push(`${meta.bitDepth}bit`);
  return tags;
}

/** "<label> (<free> free)", or the label alone when the free space is not known. */
export function driveOptionLabel(label: string, freeBytes: number | null | undefined): string {
  return typeof freeBytes === 'number' ? `${label} (${formatDriveBytes(freeBytes)} free)` : label;
}
