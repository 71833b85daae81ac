/** Files up to this size go up in one piece; one byte more goes in parts. */
export const SINGLE_UPLOAD_LIMIT = 100 * 1024 * 1024;
/** Bytes of one part of a multipart upload; the first part's hash identifies the file when it resumes. */
export const PART_SIZE = 10 * 1024 * 1024;
/** Parts sent side by side; the next batch starts when all of them are done. */
export const PARTS_PER_BATCH = 4;
/** Upload-and-wait gives up after this long without progress. */
export const WAIT_STALL_MS = 600_000;

export const DEFAULT_CONTENT_TYPE = 'application/octet-stream';

export function isMultipart(size: number): boolean {
  return size > SINGLE_UPLOAD_LIMIT;
}

/** How many parts a file of `size` bytes takes. */
export function partCount(size: number, partSize: number = PART_SIZE): number {
  return Math.ceil(size / partSize);
}

/** The byte range [start, end) of part `k` (from 1). */
export function partRange(k: number, size: number, partSize: number = PART_SIZE): readonly [number, number] {
  const start = (k - 1) * partSize;
  return [start, Math.min(start + partSize, size)];
}

/** The parts in batches of four consecutive numbers. */
export function batches(parts: readonly number[], perBatch: number = PARTS_PER_BATCH): number[][] {
  const out: number[][] = [];
  for (let i = 0; i < parts.length; i += perBatch) out.push(parts.slice(i, i + perBatch));
  return out;
}

/** An ETag wrapped in double quotes: a quote is added at either end where it is missing. */
export function quoteEtag(etag: string): string {
  return (etag.startsWith('"') ? '' : '"') + etag + (etag.endsWith('"') && etag.length > 1 ? '' : '"');
}

export function contentTypeOf(file: { readonly type: string }): string {
  return file.type || DEFAULT_CONTENT_TYPE;
}

export interface Rate {
  /** Bytes per second; 0 at 0 seconds. */
  readonly uploadSpeed: number;
  /** Seconds; unset while the speed is 0. */
  readonly estimatedTimeRemaining: number | undefined;
}

/** Speed over the time since `startedMs`, and the time left for `remainingBytes`. */
export function rate(doneBytes: number, remainingBytes: number, startedMs: number, nowMs: number): Rate {
  const seconds = (nowMs - startedMs) / 1000;
  const uploadSpeed = seconds > 0 ? doneBytes / seconds : 0;
  return {
    uploadSpeed,
    estimatedTimeRemaining: uploadSpeed > 0 ? Math.max(0, remainingBytes) / uploadSpeed : undefined,
  };
}

export function percent(done: number, total: number): number {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}
