import { readSlice } from '../uploads/content-hash';

/**
 * The MP4 recordings of the desktop window's engine (WebKitGTK with
 * GStreamer) repeat a top-level box now and then: a second "ftyp" at the
 * start, the last "moof" twice. Decoders stop at the repeat. Dropping a
 * top-level box that repeats the one before it byte for byte gives a file
 * that plays; anything that does not read as a row of boxes is left as it is.
 */
export function withoutRepeatedBoxes(bytes: Uint8Array): Uint8Array {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const kept: Uint8Array[] = [];
  let previous: Uint8Array | null = null;
  let at = 0;
  while (at < bytes.length) {
    if (at + 8 > bytes.length) return bytes;
    const size = view.getUint32(at);
    if (size < 8 || at + size > bytes.length) return bytes;
    const box = bytes.subarray(at, at + size);
    if (!(previous && sameBytes(previous, box))) kept.push(box);
    previous = box;
    at += size;
  }
  if (kept.length === 0 || kept.reduce((n, b) => n + b.length, 0) === bytes.length) return bytes;
  const out = new Uint8Array(kept.reduce((n, b) => n + b.length, 0));
  let offset = 0;
  for (const box of kept) {
    out.set(box, offset);
    offset += box.length;
  }
  return out;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** A recording as it should be stored: MP4 without repeated boxes; other formats as they are. */
export async function repairedRecording(audio: Blob, mimeType: string): Promise<Blob> {
  if (!mimeType.startsWith('audio/mp4')) return audio;
  const bytes = await readSlice(audio, 0, audio.size);
  const repaired = withoutRepeatedBoxes(bytes);
  return repaired === bytes ? audio : new Blob([repaired as BlobPart], { type: mimeType });
}
