/** The outcome of one PUT to a signed storage address. */
export interface TransferReply {
  readonly status: number;
  readonly statusText: string;
  /** The reply's ETag header; null when the storage sent none or did not expose it. */
  readonly etag: string | null;
}

export const TRANSFER_NETWORK_ERROR = 'Network error';
export const TRANSFER_ABORTED = 'Upload aborted';

/** Why a transfer did not get a reply: the network failed or the transfer was stopped. */
export class TransferError extends Error {
  constructor(readonly kind: 'network' | 'aborted') {
    super(kind === 'network' ? TRANSFER_NETWORK_ERROR : TRANSFER_ABORTED);
  }
}

export interface TransferOptions {
  readonly contentType: string;
  readonly signal?: AbortSignal;
  /** Bytes sent so far of `total`, as the web view reports them. */
  readonly onProgress?: (loaded: number, total: number) => void;
}

/**
 * Sends bytes straight from the web view to a storage address that the
 * service API signed, with PUT and the file's content type.
 */
export function putSigned(url: string, body: Blob, options: TransferOptions): Promise<TransferReply> {
  return new Promise((resolve, reject) => {
    if (options.signal?.aborted) {
      reject(new TransferError('aborted'));
      return;
    }
    const xhr = new XMLHttpRequest();
    const stop = () => xhr.abort();
    options.signal?.addEventListener('abort', stop, { once: true });
    const done = () => options.signal?.removeEventListener('abort', stop);
    xhr.open('PUT', url);
    xhr.setRequestHeader('Content-Type', options.contentType);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) options.onProgress?.(e.loaded, e.total);
    };
    xhr.onload = () => {
      done();
      resolve({ status: xhr.status, statusText: xhr.statusText, etag: xhr.getResponseHeader('ETag') });
    };
    xhr.onerror = () => {
      done();
      reject(new TransferError('network'));
    };
    xhr.onabort = () => {
      done();
      reject(new TransferError('aborted'));
    };
    xhr.send(body);
  });
}
