import { TestBed } from '@angular/core/testing';

import { ApiReply, fakeApi, ok, provideTunnelledHttp } from '../../testing/fake-api';
import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { FakeSignedStorage, StorageAnswer, sizedFile } from '../../testing/fake-signed-storage';
import { quietConsole } from '../../testing/quiet-console';
import { HASH_CANCELLED } from './content-hash';
import { FileHasher } from './file-hasher';
import { UPLOAD_TEXTS, UploadManager } from './upload-manager';
import { PART_SIZE, WAIT_STALL_MS } from './upload-plan';
import { UploadState } from './upload-state';

const MiB = 1024 * 1024;
const BIG = 100 * MiB + 1; // 11 parts, the last of one byte

interface Call {
  method: string;
  path: string;
  body: unknown;
}

/**
 * Hashes that cost nothing for files that hold no bytes: the real hashing is
 * checked against node:crypto in its own tests and end to end.
 */
class CountingHasher extends FileHasher {
  calls = 0;
  gate: Promise<void> | null = null;
  override async hash(file: Blob, options: { signal?: AbortSignal; onProgress?: (n: number) => void } = {}) {
    this.calls++;
    if (this.gate) await this.gate;
    if (options.signal?.aborted) throw new Error(HASH_CANCELLED);
    options.onProgress?.(file.size);
    return { firstChunkHash: 'f'.repeat(64), contentHash: `c${file.size}`.padEnd(64, '0') };
  }
  override async leading(): Promise<string> {
    return 'f'.repeat(64);
  }
}

describe('UploadManager', () => {
  let storage: FakeSignedStorage;
  let hasher: CountingHasher;
  let calls: Call[];
  let routes: Record<string, (body: unknown, path: string) => ApiReply | Promise<ApiReply>>;
  let manager: UploadManager;
  let state: UploadState;

  const partUrls = (body: unknown, path: string) => {
    const fileId = path.split('/')[3];
    const numbers = (body as { partNumbers: number[] }).partNumbers;
    return ok({ parts: numbers.map((n) => ({ partNumber: n, presignedUrl: `https://storage.test/o/${fileId}?part=${n}` })) });
  };

  beforeEach(() => {
    calls = [];
    routes = {
      'POST /velmora/files/check-duplicate': () => ok({ isDuplicate: false }),
      'POST /velmora/files/upload/init': () => ok({ fileId: 'w1', presignedUrl: 'https://storage.test/o/w1' }),
      'PATCH /velmora/files/w1/complete': () => ok({}),
      'POST /velmora/files/upload/init-multipart': () => ok({ fileId: 'm1', uploadId: 'u1' }),
      'POST /velmora/files/m1/upload/batch-part-urls': partUrls,
      'POST /velmora/files/m1/upload/complete-multipart': () => ok({}),
      'POST /velmora/files/m1/upload/abort': () => ok({}),
      'POST /velmora/files/m1/upload/validate-resume': () => ok({ valid: true }),
      'GET /velmora/files/m1/upload/status': () => ok({ canResume: true, uploadedParts: [1, 2, 3, 4], totalParts: 11, partSize: PART_SIZE }),
    };
    const api = fakeApi(new Proxy({}, { get: (_, key: string) => routes[key] }) as typeof routes);
    new FakeBridge({
      api_request: (args) => {
        calls.push({ method: String(args['method']), path: String(args['path']), body: args['body'] });
        return api(args);
      },
    }).install();
    storage = new FakeSignedStorage().install();
    hasher = new CountingHasher();
    TestBed.configureTestingModule({ providers: [...provideTunnelledHttp(), { provide: FileHasher, useValue: hasher }] });
    manager = TestBed.inject(UploadManager);
    state = TestBed.inject(UploadState);
    quietConsole();
  });

  afterEach(() => {
    storage.uninstall();
    FakeBridge.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const paths = () => calls.map((c) => `${c.method} ${c.path}`);
  const entry = (id: string) => state.find(id)!;
  const settleAll = () => flushPromises(200);
  /** Waits (microtasks only) until `check` holds. */
  async function until(check: () => boolean, rounds = 2000): Promise<void> {
    for (let i = 0; i < rounds && !check(); i++) await Promise.resolve();
    expect(check()).toBe(true);
  }
  function hold(key: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const route = routes[key];
    routes[key] = async (body, path) => {
      await gate;
      return route(body, path);
    };
    return release;
  }

  it('a whole file: init, one PUT with its type, complete with its size', async () => {
    const id = manager.queueUpload(sizedFile(3 * MiB, 'take.wav', 'audio/wav'), 'ws1');
    await until(() => entry(id).status === 'completed');
    expect(paths()).toEqual(['POST /velmora/files/upload/init', 'PATCH /velmora/files/w1/complete']);
    expect(calls[0].body).toEqual({ workspaceId: 'ws1', filename: 'take.wav', contentType: 'audio/wav', size: 3 * MiB });
    expect(calls[1].body).toEqual({ actualSize: 3 * MiB });
    expect(storage.puts.map((p) => [p.url, p.contentType, p.size])).toEqual([['https://storage.test/o/w1', 'audio/wav', 3 * MiB]]);
    expect(entry(id)).toMatchObject({ fileId: 'w1', progress: 100, bytesUploaded: 3 * MiB });
    expect(hasher.calls).toBe(0);
  });

  it.each<{ name: string; answer: StorageAnswer; error: string }>([
    { name: 'refused', answer: { status: 403 }, error: 'Upload failed with status 403' },
    { name: 'storage down', answer: 'network', error: 'Upload failed' },
  ])('a whole file, $name: the entry fails with its text and is not completed', async ({ answer, error }) => {
    storage.answer = () => answer;
    const id = manager.queueUpload(sizedFile(10, 'a.txt', ''), 'ws1');
    await until(() => entry(id).status === 'failed');
    expect(entry(id).error).toBe(error);
    expect(storage.puts[0].contentType).toBe('application/octet-stream');
    expect(paths()).toEqual(['POST /velmora/files/upload/init']);
  });

  it('one byte over 100 MiB: duplicate check, 11 parts, never more than four in flight, quoted ETags in order', async () => {
    let inFlight = 0;
    let most = 0;
    const order: number[] = [];
    storage.answer = (put) => {
      inFlight++;
      most = Math.max(most, inFlight);
      const k = Number(put.url.split('part=')[1]);
      order.push(k);
      // Part 2 answers last of its batch; part 5 sends its ETag quoted already.
      setTimeout(() => {
        inFlight--;
        put.respond(200, k === 5 ? '"e5"' : `e${k}`);
      }, k === 2 ? 5 : 1);
      return 'hold';
    };
    const id = manager.queueUpload(sizedFile(BIG, 'big.wav', 'audio/wav'), 'ws1');
    await vi.waitFor(() => expect(entry(id).status).toBe('completed'), { timeout: 3000 });
    expect(most).toBe(4);
    expect(order).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(storage.puts.map((p) => p.size)).toEqual([...Array(10).fill(PART_SIZE), 1]);
    expect(paths()).toEqual([
      'POST /velmora/files/check-duplicate',
      'POST /velmora/files/upload/init-multipart',
      'POST /velmora/files/m1/upload/batch-part-urls',
      'POST /velmora/files/m1/upload/complete-multipart',
    ]);
    expect(calls[1].body).toEqual({
      workspaceId: 'ws1',
      filename: 'big.wav',
      contentType: 'audio/wav',
      size: BIG,
      partSize: PART_SIZE,
      contentHash: `c${BIG}`.padEnd(64, '0'),
      firstChunkHash: 'f'.repeat(64),
    });
    expect(calls[2].body).toEqual({ partNumbers: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] });
    expect(calls[3].body).toEqual({ parts: Array.from({ length: 11 }, (_, i) => ({ partNumber: i + 1, etag: `"e${i + 1}"` })) });
    expect(entry(id)).toMatchObject({ uploadedParts: 11, totalParts: 11, bytesUploaded: BIG, progress: 100, canResume: true });
    // The duplicate check's hash serves the upload too: the file is read once.
    expect(hasher.calls).toBe(1);
  });

  it.each<{ name: string; answer: (k: number) => StorageAnswer; addresses?: (n: number[]) => number[]; error: string; puts: number }>([
    { name: 'part 2 answers 500', answer: (k) => (k === 2 ? { status: 500, statusText: 'Internal Server Error' } : { status: 200, etag: 'e' }), error: 'Failed to upload part 2: Internal Server Error', puts: 4 },
    { name: 'part 3 without ETag', answer: (k) => ({ status: 200, etag: k === 3 ? null : 'e' }), error: 'No ETag returned for part 3', puts: 4 },
    { name: 'storage down', answer: () => 'network', error: 'Failed to upload part 1: Network error', puts: 4 },
    { name: 'part 7 without address', answer: () => ({ status: 200, etag: 'e' }), addresses: (n) => n.filter((k) => k !== 7), error: 'Missing presigned URL for part 7', puts: 0 },
  ])('multipart, $name: failed with its text, no further batch', async ({ answer, addresses, error, puts }) => {
    storage.answer = (put) => answer(Number(put.url.split('part=')[1]));
    if (addresses) {
      routes['POST /velmora/files/m1/upload/batch-part-urls'] = (body, path) =>
        partUrls({ partNumbers: addresses((body as { partNumbers: number[] }).partNumbers) }, path);
    }
    const id = manager.queueUpload(sizedFile(BIG), 'ws1');
    await until(() => entry(id).status === 'failed');
    await settleAll();
    expect(entry(id).error).toBe(error);
    expect(storage.puts.length).toBe(puts);
    expect(paths()).not.toContain('POST /velmora/files/m1/upload/complete-multipart');
  });

  it('retry of a failed multipart upload aborts the open one, then starts afresh', async () => {
    storage.answer = () => ({ status: 500, statusText: 'Internal Server Error' });
    const id = manager.queueUpload(sizedFile(BIG), 'ws1');
    await until(() => entry(id).status === 'failed');
    storage.answer = () => ({ status: 200, etag: 'e' });
    calls.length = 0;
    await manager.retry(id);
    await until(() => entry(id).status === 'completed');
    expect(paths()).toEqual([
      'POST /velmora/files/m1/upload/abort',
      'POST /velmora/files/upload/init-multipart',
      'POST /velmora/files/m1/upload/batch-part-urls',
      'POST /velmora/files/m1/upload/complete-multipart',
    ]);
    expect(entry(id).error).toBeUndefined();
  });

  describe('cancel', () => {
    it.each([
      {
        name: 'pending: while hashing',
        before: () => {
          let release!: () => void;
          hasher.gate = new Promise((r) => (release = r));
          return release;
        },
        reached: (id: string) => entry(id).status === 'pending' && hasher.calls === 1,
        api: [],
        puts: 0,
      },
      {
        name: 'initializing: the open reply is answered with an abort',
        before: () => hold('POST /velmora/files/upload/init-multipart'),
        reached: () => calls.some((c) => c.path === '/velmora/files/upload/init-multipart'),
        api: ['POST /velmora/files/check-duplicate', 'POST /velmora/files/upload/init-multipart', 'POST /velmora/files/m1/upload/abort'],
        puts: 0,
      },
      {
        name: 'uploading: part 2 held, the rest of the batch answered',
        before: () => {
          storage.answer = (put) => (put.url.endsWith('part=2') ? 'hold' : { status: 200, etag: 'e' });
          return () => storage.puts.find((p) => p.url.endsWith('part=2'))!.respond(200, 'e2');
        },
        reached: () => storage.puts.length === 4,
        api: ['POST /velmora/files/check-duplicate', 'POST /velmora/files/upload/init-multipart', 'POST /velmora/files/m1/upload/batch-part-urls', 'POST /velmora/files/m1/upload/abort'],
        puts: 4,
      },
    ])('$name → cancelled, and nothing later changes it', async ({ before, reached, api, puts }) => {
      const release = before();
      const id = manager.queueUpload(sizedFile(BIG), 'ws1');
      await until(() => reached(id));
      manager.cancel(id);
      expect(entry(id).status).toBe('cancelled');
      release();
      await settleAll();
      expect(entry(id).status).toBe('cancelled');
      expect(paths()).toEqual(api);
      expect(storage.puts.length).toBe(puts);
      expect(storage.puts.filter((p) => p.aborted).length).toBe(puts > 0 ? 1 : 0);
    });
  });

  describe('resume', () => {
    function interrupted(size = BIG): string {
      state.add({
        id: 'm1',
        fileId: 'm1',
        file: { name: 'big.wav', size, type: 'application/octet-stream' },
        workspaceId: 'ws1',
        status: 'interrupted',
        canResume: true,
        progress: 36,
        bytesUploaded: 4 * PART_SIZE,
        uploadSpeed: 0,
        uploadedParts: 4,
        totalParts: 11,
        partSize: PART_SIZE,
        uploadId: 'u1',
        startedAt: new Date(),
      });
      return 'm1';
    }

    it('sends only the missing parts and completes with them in order', async () => {
      const id = interrupted();
      const file = sizedFile(BIG, 'big.wav', 'audio/wav');
      await manager.resume(id, file);
      expect(entry(id)).toMatchObject({ status: 'completed', progress: 100, uploadedParts: 11, file });
      expect(storage.puts.map((p) => Number(p.url.split('part=')[1]))).toEqual([5, 6, 7, 8, 9, 10, 11]);
      expect(paths()).toEqual([
        'POST /velmora/files/m1/upload/validate-resume',
        'GET /velmora/files/m1/upload/status',
        'POST /velmora/files/m1/upload/batch-part-urls',
        'POST /velmora/files/m1/upload/complete-multipart',
      ]);
      expect(calls[0].body).toEqual({ firstChunkHash: 'f'.repeat(64) });
      expect(calls[2].body).toEqual({ partNumbers: [5, 6, 7, 8, 9, 10, 11] });
      expect((calls[3].body as { parts: { partNumber: number }[] }).parts.map((p) => p.partNumber)).toEqual([5, 6, 7, 8, 9, 10, 11]);
    });

    it.each<{ name: string; file: File; setup?: () => void; error: string; api: string[] }>([
      { name: 'a file of another size', file: sizedFile(BIG + 1), error: UPLOAD_TEXTS.sizeMismatch, api: [] },
      {
        name: 'the server says the file differs',
        file: sizedFile(BIG),
        setup: () => (routes['POST /velmora/files/m1/upload/validate-resume'] = () => ok({ valid: false, message: 'First chunk does not match' })),
        error: 'First chunk does not match',
        api: ['POST /velmora/files/m1/upload/validate-resume'],
      },
      {
        name: 'invalid without a message',
        file: sizedFile(BIG),
        setup: () => (routes['POST /velmora/files/m1/upload/validate-resume'] = () => ok({ valid: false })),
        error: UPLOAD_TEXTS.validationFailed,
        api: ['POST /velmora/files/m1/upload/validate-resume'],
      },
      {
        name: 'expired',
        file: sizedFile(BIG),
        setup: () => (routes['GET /velmora/files/m1/upload/status'] = () => ok({ canResume: false })),
        error: UPLOAD_TEXTS.expired,
        api: ['POST /velmora/files/m1/upload/validate-resume', 'GET /velmora/files/m1/upload/status'],
      },
      {
        name: 'a missing part without an address fails instead of completing a file with a hole',
        file: sizedFile(BIG),
        setup: () =>
          (routes['POST /velmora/files/m1/upload/batch-part-urls'] = (body, path) =>
            partUrls({ partNumbers: (body as { partNumbers: number[] }).partNumbers.filter((k) => k !== 9) }, path)),
        error: 'Missing presigned URL for part 9',
        api: ['POST /velmora/files/m1/upload/validate-resume', 'GET /velmora/files/m1/upload/status', 'POST /velmora/files/m1/upload/batch-part-urls'],
      },
    ])('$name: failed, nothing uploaded', async ({ file, setup, error, api }) => {
      setup?.();
      const id = interrupted();
      await manager.resume(id, file);
      expect(entry(id)).toMatchObject({ status: 'failed', error });
      expect(paths()).toEqual(api);
      expect(storage.puts).toEqual([]);
    });

    it('interrupted uploads of the server become entries once, at their stored share', async () => {
      routes['GET /velmora/files/workspace/ws1/pending-uploads'] = () =>
        ok({
          total: 2,
          data: [
            { id: 'p1', name: 'a.wav', size: BIG, createdAt: '2026-03-01T00:00:00Z', metadata: { uploadedParts: 4, totalParts: 11, partSize: PART_SIZE, uploadId: 'u', uploadExpiresAt: '2026-03-08T00:00:00Z' } },
            { id: 'p2', name: 'b.wav', size: 5, metadata: null },
          ],
        });
      await manager.loadInterruptedUploads('ws1');
      await manager.loadInterruptedUploads('ws1');
      expect(
        state.entries().map((e) => [e.id, e.fileId, e.status, e.progress, e.bytesUploaded, e.uploadedParts, e.totalParts, e.uploadExpiresAt?.toISOString(), e.file.type]),
      ).toEqual([
        ['p1', 'p1', 'interrupted', 36, 4 * PART_SIZE, 4, 11, '2026-03-08T00:00:00.000Z', 'application/octet-stream'],
        ['p2', 'p2', 'interrupted', 0, 0, undefined, undefined, undefined, 'application/octet-stream'],
      ]);
      expect(state.resumable().length).toBe(2);
    });
  });

  describe('duplicates', () => {
    it.each([
      { name: 'a duplicate waits for the user', reply: () => ok({ isDuplicate: true, existingFile: { id: 'old', name: 'big.wav' } }), status: 'pending', duplicate: true, puts: 0 },
      { name: 'a failed check lets the upload go on', reply: () => ({ status: 500, body: null }), status: 'completed', duplicate: undefined, puts: 11 },
    ])('$name', async ({ reply, status, duplicate, puts }) => {
      routes['POST /velmora/files/check-duplicate'] = reply;
      const id = manager.queueUpload(sizedFile(BIG), 'ws1');
      await settleAll();
      await until(() => entry(id).status === status);
      expect(entry(id).isDuplicate).toBe(duplicate);
      expect(storage.puts.length).toBe(puts);
    });

    it('"Use Existing File" completes the entry with the existing id; "Upload Copy" goes up without a check', async () => {
      routes['POST /velmora/files/check-duplicate'] = () => ok({ isDuplicate: true, existingFile: { id: 'old', name: 'big.wav' } });
      const first = manager.queueUpload(sizedFile(BIG), 'ws1');
      const second = manager.queueUpload(sizedFile(BIG), 'ws1');
      await until(() => !!entry(first).isDuplicate && !!entry(second).isDuplicate);
      manager.useExisting(first);
      const copy = manager.uploadCopy(second)!;
      await until(() => entry(copy)?.status === 'completed');
      expect([entry(first).status, entry(first).fileId, entry(first).progress]).toEqual(['completed', 'old', 100]);
      expect(state.find(second)).toBeUndefined();
      expect(paths().filter((p) => p.endsWith('check-duplicate')).length).toBe(2);
    });
  });

  describe('upload and wait', () => {
    it('answers the file id', async () => {
      await expect(manager.uploadAndWait(sizedFile(10, 'n.webm', 'audio/webm'), 'ws1')).resolves.toBe('w1');
    });

    it.each([
      { name: 'cancelled in the panel', act: (id: string) => manager.cancel(id), error: UPLOAD_TEXTS.cancelled },
      { name: 'removed', act: (id: string) => manager.remove(id), error: UPLOAD_TEXTS.notFound },
    ])('$name', async ({ act, error }) => {
      storage.answer = () => 'hold';
      const waiting = manager.uploadAndWait(sizedFile(10), 'ws1');
      const failed = expect(waiting).rejects.toThrow(error);
      await until(() => storage.puts.length === 1);
      act(state.entries()[0].id);
      await failed;
    });

    it.each<{ name: string; file: () => File; error: string }>([
      { name: 'the storage refuses the file', file: () => sizedFile(10), error: 'Upload failed with status 403' },
      // Fails before the caller starts waiting: the wait still ends with the failure.
      { name: 'the file has no bytes to send', file: () => ({ name: 'gone.wav', size: 10, type: 'audio/wav' }) as File, error: UPLOAD_TEXTS.noFile },
    ])('$name: fails with the entry\'s text at once', async ({ file, error }) => {
      // No fake time passes: the wait must end without a timer firing.
      vi.useFakeTimers();
      storage.answer = () => ({ status: 403 });
      let outcome: string | null = null;
      const waiting = manager.uploadAndWait(file(), 'ws1').catch((e: Error) => (outcome = e.message));
      await until(() => outcome !== null);
      expect(outcome).toBe(error);
      expect(state.entries()[0]).toMatchObject({ status: 'failed', error });
      await waiting;
    });

    it('leaves the completion to the application\'s deadline and fails with its text', async () => {
      vi.useFakeTimers();
      const text =
        'Network error: finishing the upload took longer than 600 seconds; the server may still finish it, so check ' +
        'the file list before uploading again (https://api.test.example/velmora/files/m1/upload/complete-multipart)';
      let endCall!: () => void;
      routes['POST /velmora/files/m1/upload/complete-multipart'] = () =>
        new Promise<ApiReply>((_, reject) => (endCall = () => reject(text)));
      let outcome: string | null = null;
      manager.uploadAndWait(sizedFile(BIG), 'ws1').catch((e: Error) => (outcome = e.message));
      await vi.advanceTimersByTimeAsync(1000);
      const id = state.entries()[0].id;
      expect(entry(id).status).toBe('completing');
      // Far past its own 600 s without progress: the wait goes on while the call does.
      await vi.advanceTimersByTimeAsync(2 * WAIT_STALL_MS);
      expect(outcome).toBeNull();
      expect(entry(id).status).toBe('completing');
      endCall();
      await vi.advanceTimersByTimeAsync(0);
      await until(() => outcome !== null);
      expect(outcome).toBe(text);
      expect(entry(id)).toMatchObject({ status: 'failed', error: text });
      expect(paths()).not.toContain('POST /velmora/files/m1/upload/abort');
    });

    it('gives up after 600 s without progress, not before, and cancels the upload', async () => {
      vi.useFakeTimers();
      storage.answer = () => 'hold';
      let outcome: string | null = null;
      manager.uploadAndWait(sizedFile(BIG), 'ws1').catch((e: Error) => (outcome = e.message));
      await vi.advanceTimersByTimeAsync(100);
      expect(storage.puts.length).toBe(4);
      // Progress at 500 s (the first batch completes) starts the wait again.
      await vi.advanceTimersByTimeAsync(500_000);
      for (const put of storage.pending()) put.respond(200, 'e');
      await vi.advanceTimersByTimeAsync(WAIT_STALL_MS - 1000);
      expect(outcome).toBeNull();
      expect(storage.puts.length).toBe(8);
      await vi.advanceTimersByTimeAsync(1200);
      expect(outcome).toBe(UPLOAD_TEXTS.timeout);
      const id = state.entries()[0].id;
      expect(entry(id).status).toBe('cancelled');
      expect(paths()).toContain('POST /velmora/files/m1/upload/abort');
      expect(storage.puts.filter((p) => p.aborted).length).toBe(4);
    });
  });
});
