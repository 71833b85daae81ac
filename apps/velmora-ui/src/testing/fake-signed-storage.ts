/** One PUT to a signed storage address, as the fake storage saw it. */
export interface SignedPut {
  readonly url: string;
  readonly contentType: string | null;
  readonly size: number;
  aborted: boolean;
  /** Answers the PUT; `etag` null sends no ETag header. */
  respond(status: number, etag?: string | null, statusText?: string): void;
  /** Fails the PUT as a network error. */
  fail(): void;
}

/** What the storage answers at once: a reply, a network failure, or nothing yet ("hold"). */
export type StorageAnswer = { status: number; etag?: string | null; statusText?: string } | 'network' | 'hold';

/**
 * Stands in for the web view's transfers to signed storage addresses in unit
 * tests (XMLHttpRequest): logs each PUT and answers it from `answer`, or holds
 * it until the test answers. The browser journeys use a real storage server.
 */
export class FakeSignedStorage {
  readonly puts: SignedPut[] = [];
  answer: (put: SignedPut, index: number) => StorageAnswer = (put) => ({ status: 200, etag: `etag-${put.url.split('part=')[1] ?? 'whole'}` });
  private original: typeof XMLHttpRequest | undefined;

  /** The PUTs still waiting for an answer. */
  pending(): SignedPut[] {
    return this.puts.filter((p) => !p.aborted && !(p as { settled?: boolean }).settled);
  }

  install(): this {
    this.original = globalThis.XMLHttpRequest;
    const storage = this;
    class FakeXhr {
      status = 0;
      statusText = '';
      readonly upload: { onprogress: ((e: ProgressEvent) => void) | null } = { onprogress: null };
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      onabort: (() => void) | null = null;
      private url = '';
      private headers = new Map<string, string>();
      private etag: string | null = null;
      private put: (SignedPut & { settled?: boolean }) | null = null;

      open(_method: string, url: string): void {
        this.url = url;
      }
      setRequestHeader(name: string, value: string): void {
        this.headers.set(name.toLowerCase(), value);
      }
      getResponseHeader(name: string): string | null {
        return name.toLowerCase() === 'etag' ? this.etag : null;
      }
      send(body: Blob): void {
        const xhr = this;
        const put: SignedPut & { settled?: boolean } = {
          url: this.url,
          contentType: this.headers.get('content-type') ?? null,
          size: body.size,
          aborted: false,
          respond(status, etag = null, statusText = status === 200 ? 'OK' : 'Error') {
            if (put.settled || put.aborted) return;
            put.settled = true;
            xhr.status = status;
            xhr.statusText = statusText;
            xhr.etag = etag;
            xhr.upload.onprogress?.({ lengthComputable: true, loaded: put.size, total: put.size } as ProgressEvent);
            xhr.onload?.();
          },
          fail() {
            if (put.settled || put.aborted) return;
            put.settled = true;
            xhr.onerror?.();
          },
        };
        this.put = put;
        const index = storage.puts.push(put) - 1;
        const answer = storage.answer(put, index);
        if (answer === 'hold') return;
        queueMicrotask(() => (answer === 'network' ? put.fail() : put.respond(answer.status, answer.etag ?? null, answer.statusText)));
      }
      abort(): void {
        if (!this.put || this.put.settled || this.put.aborted) return;
        this.put.aborted = true;
        this.onabort?.();
      }
    }
    globalThis.XMLHttpRequest = FakeXhr as unknown as typeof XMLHttpRequest;
    return this;
  }

  uninstall(): void {
    if (this.original) globalThis.XMLHttpRequest = this.original;
  }
}

/**
 * A file of `size` bytes that holds no bytes: its slices report their length
 * only, enough for transfers to a fake storage. Big sizes cost no memory.
 */
export function sizedFile(size: number, name = 'take.wav', type = 'audio/wav'): File {
  class SizedFile extends File {
    override get size(): number {
      return size;
    }
    override slice(start = 0, end = size): Blob {
      const blob = new Blob([]);
      Object.defineProperty(blob, 'size', { value: Math.max(0, Math.min(end, size) - start) });
      return blob;
    }
  }
  return new SizedFile([], name, { type });
}
