import { PlayerTrackInput } from '../player/player-track';
import { AUDIO_EXTENSIONS, MASTER_COLOR, stemColor } from './stem-catalog';
import { FolderEntry } from './stem-commands';

/** A file of a finished run: a stem or the master copy. */
export interface RunFile {
  readonly name: string;
  readonly path: string;
  readonly sizeMb: number;
}

export interface StemFile extends RunFile {
  readonly stemType: string;
}

const STEM_TRACK_EXTENSIONS = ['wav', 'mp3', 'flac', 'm4a'];
const WIDER_AUDIO_EXTENSIONS = ['wav', 'mp3', 'flac', 'm4a', 'aac', 'aiff', 'ogg'];

function endsWithOneOf(name: string, extensions: readonly string[]): boolean {
  const lower = name.toLowerCase();
  return extensions.some((ext) => lower.endsWith(`.${ext}`));
}

/** Files a player of a past run shows as tracks. */
export function isStemTrackFile(name: string): boolean {
  return endsWithOneOf(name, STEM_TRACK_EXTENSIONS);
}

/** Files taken for master copies and whole-run drags. */
export function isAudioFile(name: string): boolean {
  return endsWithOneOf(name, WIDER_AUDIO_EXTENSIONS);
}

/** A file name without its last extension. */
export function withoutExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function acceptedAudio(entry: FolderEntry): boolean {
  return !entry.isDir && endsWithOneOf(entry.name, AUDIO_EXTENSIONS);
}

/** The stem files of a finished run's folder, in the listed order; the stem type keeps its case. */
export function resultStemFiles(entries: readonly FolderEntry[]): StemFile[] {
  return entries.filter(acceptedAudio).map((e) => ({
    name: e.name,
    path: e.path,
    sizeMb: e.sizeMb,
    stemType: withoutExtension(e.name),
  }));
}

/** The first audio file of a masters folder. */
export function resultMasterFile(entries: readonly FolderEntry[]): RunFile | null {
  const first = entries.find(acceptedAudio);
  return first ? { name: first.name, path: first.path, sizeMb: first.sizeMb } : null;
}

export function masterTrack(path: string): PlayerTrackInput {
  return { name: 'Original', path, stemType: 'master', color: MASTER_COLOR, isMaster: true };
}

/** The tracks of a finished run's player: the master first, then the stems as listed. */
export function resultPlayerTracks(master: RunFile | null, stems: readonly StemFile[]): PlayerTrackInput[] {
  const tracks = stems.map((s) => ({
    name: s.name,
    path: s.path,
    stemType: s.stemType,
    color: stemColor(s.stemType),
    isMaster: false,
  }));
  return master ? [masterTrack(master.path), ...tracks] : tracks;
}

/** The stem tracks of a past run's folder: names and types in lower case, in the listed order. */
export function runStemTracks(entries: readonly FolderEntry[]): PlayerTrackInput[] {
  return entries
    .filter((e) => !e.isDir && isStemTrackFile(e.name))
    .map((e) => {
      const stem = withoutExtension(e.name).toLowerCase();
      return { name: stem, path: e.path, stemType: stem, color: stemColor(stem), isMaster: false };
    });
}

/** The first audio file of a listing, as the master track. */
export function runMasterTrack(entries: readonly FolderEntry[]): PlayerTrackInput | null {
  const first = entries.find((e) => !e.isDir && isAudioFile(e.name));
  return first ? masterTrack(first.path) : null;
}

function components(path: string): string[] {
  return path.replaceAll('\\', '/').split('/');
}

/**
 * The masters folder of a run folder: the drive's "Masters" folder, then the
 * run's artist and song. A run folder is the drive's folder joined with
 * `relativePath` ("Stems/<artist>/<song>/<run folder>"), so the "Stems" folder
 * is the component where `relativePath` begins; an artist or song named
 * "Stems" does not move it. Without a matching relative path the last "Stems"
 * component is taken. Null when there is none.
 */
export function mastersFolderOf(absolutePath: string, relativePath?: string | null): string | null {
  const parts = components(absolutePath);
  let stems = -1;
  const relative = relativePath ? components(relativePath).filter((p) => p !== '') : [];
  if (relative.length >= 2 && relative[0] === 'Stems') {
    const start = parts.length - relative.length;
    if (start >= 0 && relative.every((p, i) => parts[start + i] === p)) stems = start;
  }
  if (stems < 0) stems = parts.lastIndexOf('Stems');
  if (stems < 0) return null;
  return [...parts.slice(0, stems), 'Masters', ...parts.slice(stems + 1, -1)].join('/');
}
