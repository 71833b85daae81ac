import { Sha256 } from './sha256';
import { PART_SIZE } from './upload-plan';

/** Bytes read and hashed at a time: a big file is never held in memory whole. */
export const HASH_SLICE_BYTES = 10 * 1024 * 1024;

export const HASH_CANCELLED = 'Hashing cancelled';

/** The bytes of `blob` from `start` up to `end`. */
export function readSlice(blob: Blob, start: number, end: number): Promise<Uint8Array> {
  const slice = blob.slice(start, end);
  if (typeof slice.arrayBuffer === 'function') return slice.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ?? new Error('Could not read the file'));
    reader.readAsArrayBuffer(slice);
  });
}

export interface FileHashes {
  /** SHA-256 of the first `firstBytes` (the whole file when shorter). */
  readonly firstChunkHash: string;
  /** SHA-256 of the whole file. */
  readonly contentHash: string;
}

export interface HashOptions {
  /**
   * Length of the leading part hashed on its own: one upload part unless told,
   * the part a resumed upload hashes again to prove it is the same file.
   */
  readonly firstBytes?: number;
  /** Stops between slices; the hash then fails with "Hashing cancelled". */
  readonly signal?: AbortSignal;
  /** Called after each slice with the bytes hashed so far. */
  readonly onProgress?: (hashedBytes: number) => void;
  /** Bytes read at a time (10 MiB unless told). */
  readonly sliceBytes?: number;
}

/**
 * Hashes a file in one pass over slices of 10 MiB: the leading part (the first
 * upload part) and the whole, both as 64 lower-case hexadecimal characters.
 */
export async function hashFile(blob: Blob, options: HashOptions = {}): Promise<FileHashes> {
  const firstBytes = Math.min(options.firstBytes ?? PART_SIZE, blob.size);
  const sliceBytes = options.sliceBytes ?? HASH_SLICE_BYTES;
  const whole = new Sha256();
  let first: string | null = firstBytes === 0 ? whole.clone().digestHex() : null;
  let offset = 0;
  while (offset < blob.size) {
    if (options.signal?.aborted) throw new Error(HASH_CANCELLED);
    // Slices end at the leading part's border, so its hash falls out of the same pass.
    const end = offset < firstBytes ? firstBytes : Math.min(blob.size, offset + sliceBytes);
    const bytes = await readSlice(blob, offset, Math.min(end, offset + sliceBytes));
    whole.update(bytes);
    offset += bytes.length;
    if (bytes.length === 0) throw new Error('Could not read the file');
    if (first === null && offset >= firstBytes) first = whole.clone().digestHex();
    options.onProgress?.(offset);
  }
  if (options.signal?.aborted) throw new Error(HASH_CANCELLED);
  return { firstChunkHash: first ?? whole.clone().digestHex(), contentHash: whole.digestHex() };
}

/** SHA-256 of the leading `bytes` of a file. */
export async function hashLeadingBytes(blob: Blob, bytes: number, signal?: AbortSignal): Promise<string> {
  const hash = new Sha256();
  const end = Math.min(bytes, blob.size);
  for (let offset = 0; offset < end; ) {
    if (signal?.aborted) throw new Error(HASH_CANCELLED);
    const slice = await readSlice(blob, offset, Math.min(end, offset + HASH_SLICE_BYTES));
    if (slice.length === 0) throw new Error('Could not read the file');
    hash.update(slice);
    offset += slice.length;
  }
  return hash.digestHex();
}
