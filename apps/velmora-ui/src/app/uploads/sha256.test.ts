import { createHash, randomBytes } from 'node:crypto';

import { hashFile, hashLeadingBytes, HASH_CANCELLED } from './content-hash';
import { Sha256 } from './sha256';

const oracle = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

describe('Sha256 against node:crypto', () => {
  it.each([0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 65_537])('%i bytes, fed whole and in uneven pieces', (size) => {
    const bytes = new Uint8Array(randomBytes(size));
    expect(new Sha256().update(bytes).digestHex()).toBe(oracle(bytes));
    const pieces = new Sha256();
    for (let at = 0, step = 1; at < size; at += step, step = (step * 7) % 97 + 1) pieces.update(bytes.subarray(at, at + step));
    expect(pieces.digestHex()).toBe(oracle(bytes));
  });

  it('a clone ends a prefix while the original goes on', () => {
    const bytes = new Uint8Array(randomBytes(300));
    const hash = new Sha256().update(bytes.subarray(0, 130));
    const prefix = hash.clone().digestHex();
    hash.update(bytes.subarray(130));
    expect([prefix, hash.digestHex()]).toEqual([oracle(bytes.subarray(0, 130)), oracle(bytes)]);
  });
});

describe('hashFile', () => {
  it.each([
    { name: 'empty file', size: 0, first: 16 },
    { name: 'shorter than the leading part', size: 10, first: 16 },
    { name: 'leading part inside the first slice', size: 5000, first: 1000 },
    { name: 'leading part longer than a slice', size: 2500 + 7, first: 1200 + 1 },
    { name: 'leading part on a slice border', size: 3000, first: 2000 },
  ])('$name: both hashes in one pass', async ({ size, first }) => {
    const bytes = new Uint8Array(randomBytes(size));
    const hashes = await hashFile(new Blob([bytes]), { firstBytes: first, sliceBytes: 1000 });
    expect(hashes).toEqual({ firstChunkHash: oracle(bytes.subarray(0, first)), contentHash: oracle(bytes) });
    expect(await hashLeadingBytes(new Blob([bytes]), first)).toBe(oracle(bytes.subarray(0, first)));
  });

  it('reads a big file in slices of 10 MiB and stops between slices when cancelled', async () => {
    const MiB = 1024 * 1024;
    const blob = new Blob([new Uint8Array(35 * MiB)]);
    const slice = vi.spyOn(blob, 'slice');
    const stop = new AbortController();
    const seen: number[] = [];
    const hashing = hashFile(blob, {
      signal: stop.signal,
      onProgress: (n) => {
        seen.push(n);
        stop.abort();
      },
    });
    await expect(hashing).rejects.toThrow(HASH_CANCELLED);
    expect(seen).toEqual([10 * MiB]);
    expect(slice.mock.calls).toEqual([[0, 10 * MiB]]);
  }, 30_000);
});
