import { MasterStatus, MusicMetadata } from './master';

/** The fields of the master dialog as the user left them (numbers as typed). */
export interface MasterFormFields {
  readonly title: string;
  readonly description: string;
  readonly status: MasterStatus;
  readonly artist: string;
  readonly album: string;
  readonly trackTitle: string;
  readonly genre: string;
  readonly year: string | number | null;
  readonly trackNumber: string | number | null;
  readonly bpm: string | number | null;
  readonly key: string;
}

export interface NewMaster {
  readonly workspaceId: string;
  readonly title: string;
  readonly description?: string;
  readonly musicMetadata?: MusicMetadata;
}

export interface MasterChanges {
  readonly title?: string;
  readonly description?: string | null;
  readonly status?: MasterStatus | string;
  readonly musicMetadata?: MusicMetadata | null;
  readonly projectId?: string | null;
  readonly coverFileId?: string | null;
}

function numberOf(value: string | number | null | undefined): number | undefined {
  if (value === null || value === undefined) return undefined;
  const text = String(value).trim();
  if (text === '') return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}

/** The musical facts filled in: texts trimmed and not empty, numbers given as numbers; null when none is. */
export function musicMetadataOf(fields: MasterFormFields): MusicMetadata | null {
  const meta: Record<string, string | number> = {};
  const texts: [keyof MusicMetadata, string][] = [
    ['artist', fields.artist],
    ['album', fields.album],
    ['title', fields.trackTitle],
    ['genre', fields.genre],
    ['key', fields.key],
  ];
  for (const [key, value] of texts) if ((value ?? '').trim()) meta[key] = value.trim();
  const numbers: [keyof MusicMetadata, string | number | null][] = [
    ['year', fields.year],
    ['trackNumber', fields.trackNumber],
    ['bpm', fields.bpm],
  ];
  for (const [key, value] of numbers) {
    const n = numberOf(value);
    if (n !== undefined) meta[key] = n;
  }
  return Object.keys(meta).length ? (meta as MusicMetadata) : null;
}

/** The create request: description and metadata left out when empty. */
export function createRequest(workspaceId: string, fields: MasterFormFields): NewMaster {
  const description = fields.description.trim();
  const musicMetadata = musicMetadataOf(fields);
  return {
    workspaceId,
    title: fields.title.trim(),
    ...(description ? { description } : {}),
    ...(musicMetadata ? { musicMetadata } : {}),
  };
}

/**
 * The update request. An emptied description or metadata is sent as null so
 * that the server clears it; leaving it out would keep the old values.
 */
export function updateRequest(fields: MasterFormFields): MasterChanges {
  return {
    title: fields.title.trim(),
    description: fields.description.trim() || null,
    status: fields.status,
    musicMetadata: musicMetadataOf(fields),
  };
}
