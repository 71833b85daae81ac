import { Injectable, inject } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { FileHasher } from './file-hasher';
import { CompletedPart, PartAddress, UploadApi } from './upload-api';
import { UploadChanges, UploadEntry, UploadFile } from './upload-entry';
import { failureText } from './upload-failure';
import {
  PART_SIZE,
  WAIT_STALL_MS,
  batches,
  contentTypeOf,
  isMultipart,
  partCount,
  partRange,
  percent,
  quoteEtag,
  rate,
} from './upload-plan';
import { UploadState } from './upload-state';
import { TransferError, TransferReply, putSigned } from './signed-transfer';

export const UPLOAD_TEXTS = {
  failed: 'Upload failed',
  aborted: 'Upload aborted',
  sizeMismatch: 'File size does not match. Please select the original file.',
  validationFailed: 'File validation failed',
  expired: 'Upload has expired. Please start a new upload.',
  resumeFailed: 'Resume upload failed',
  cancelled: 'Upload cancelled',
  notFound: 'Upload not found',
  timeout: 'Upload timeout',
  noFile: 'The file is not available. Please select the original file.',
} as const;

export const missingPartUrl = (k: number) => `Missing presigned URL for part ${k}`;
export const partFailed = (k: number, statusText: string) => `Failed to upload part ${k}: ${statusText}`;
export const noEtag = (k: number) => `No ETag returned for part ${k}`;

/** A failure whose text is final (no "Upload failed" in its place). */
class UploadFailure extends Error {}

const CANCELLABLE = new Set(['pending', 'initializing', 'uploading']);

/** A caller of `uploadAndWait` and the timer that gives up on a stalled upload. */
interface Waiter {
  readonly resolve: (fileId: string) => void;
  readonly reject: (error: Error) => void;
  stall?: ReturnType<typeof setTimeout>;
}

/**
 * Puts files into the cloud file store of a work space: whole up to 100 MiB,
 * else in parts of 10 MiB, four at a time, with a duplicate check by content
 * hash and resumption of interrupted uploads.
 *
 * Each upload of an entry is one run with its own abort controller: cancel,
 * retry and remove end the run, after which nothing of it changes the entry
 * any more and no further part is sent.
 */
@Injectable({ providedIn: 'root' })
export class UploadManager {
  private readonly state = inject(UploadState);
  private readonly api = inject(UploadApi);
  private readonly hasher = inject(FileHasher);
  private readonly runs = new Map<string, AbortController>();
  private readonly lastActivity = new Map<string, number>();
  private readonly waiters = new Map<string, Waiter>();

  /** Adds the file and starts its upload; answers the entry id. */
  queueUpload(file: File, workspaceId: string, skipDuplicateCheck = false): string {
    const id = crypto.randomUUID();
    this.state.add({
      id,
      fileId: null,
      file,
      workspaceId,
      status: 'pending',
      progress: 0,
      bytesUploaded: 0,
      uploadSpeed: 0,
      startedAt: new Date(),
    });
    void this.start(id, skipDuplicateCheck);
    return id;
  }

  /** Stops the entry's upload and tells the server to drop a multipart upload. */
  cancel(id: string): void {
    const entry = this.state.find(id);
    if (!entry || !CANCELLABLE.has(entry.status)) return;
    this.endRun(id);
    this.update(id, { status: 'cancelled' });
    if (entry.uploadId && entry.fileId) this.abortQuietly(entry.fileId);
  }

  /** Starts a failed entry again from the start; a multipart upload it left open is dropped first. */
  async retry(id: string): Promise<void> {
    const entry = this.state.find(id);
    if (!entry) return;
    this.endRun(id);
    if (entry.uploadId && entry.fileId) await this.abortQuietly(entry.fileId);
    this.update(id, {
      status: 'pending',
      progress: 0,
      bytesUploaded: 0,
      error: undefined,
      fileId: null,
      uploadId: undefined,
      uploadedParts: undefined,
      isResuming: false,
    });
    await this.start(id, true);
  }

  remove(id: string): void {
    this.endRun(id);
    this.state.remove(id);
    this.lastActivity.delete(id);
    this.settleWait(id);
  }

  clearCompleted(): void {
    this.state.clearCompleted();
    for (const id of [...this.waiters.keys()]) this.settleWait(id);
  }

  /** The duplicate dialog's "Use Existing File": the entry is done with the existing file. */
  useExisting(id: string): void {
    const existing = this.state.find(id)?.duplicateFileInfo;
    if (!existing) return;
    this.endRun(id);
    this.update(id, { status: 'completed', fileId: existing.id, progress: 100, completedAt: new Date() });
  }

  /** The duplicate dialog's "Upload Copy": the file goes up again without the check. */
  uploadCopy(id: string): string | null {
    const entry = this.state.find(id);
    if (!entry || !(entry.file instanceof Blob)) return null;
    this.remove(id);
    return this.queueUpload(entry.file as File, entry.workspaceId, true);
  }

  /** Resumes an interrupted multipart upload with the file the user picked again. */
  async resume(id: string, file: File): Promise<void> {
    const entry = this.state.find(id);
    if (!entry?.fileId) return;
    const fileId = entry.fileId;
    const run = this.newRun(id);
    this.set(id, run, { status: 'initializing', isResuming: true, error: undefined });
    try {
      if (file.size !== entry.file.size) throw new UploadFailure(UPLOAD_TEXTS.sizeMismatch);
      const partSize = entry.partSize || PART_SIZE;
      const firstChunkHash = await this.hasher.leading(file, partSize, run.signal);
      const check = await this.api.validateResume(fileId, firstChunkHash);
      if (!this.current(id, run)) return;
      if (!check?.valid) throw new UploadFailure(check?.message || UPLOAD_TEXTS.validationFailed);
      const status = await this.api.status(fileId);
      if (!this.current(id, run)) return;
      if (!status?.canResume) throw new UploadFailure(UPLOAD_TEXTS.expired);

      const totalParts = status.totalParts ?? entry.totalParts ?? partCount(file.size, partSize);
      const size = status.partSize || partSize;
      const stored = new Set(status.uploadedParts ?? []);
      const missing = range(totalParts).filter((k) => !stored.has(k));
      console.info(`[UploadManager] Resuming upload: ${missing.length} parts remaining`);
      const addresses = missing.length > 0 ? await this.api.partAddresses(fileId, missing) : { parts: [] };
      if (!this.current(id, run)) return;
      const storedBefore = totalParts - missing.length;
      this.set(id, run, { status: 'uploading', uploadedParts: storedBefore, totalParts, partSize: size, file });

      const began = Date.now();
      const parts = await this.sendParts(id, run, file, missing, addresses?.parts ?? [], size, (doneNow, doneBytes) => {
        const count = storedBefore + doneNow;
        const bytesUploaded = Math.min(count * size, file.size);
        return {
          uploadedParts: count,
          progress: percent(count, totalParts),
          bytesUploaded,
          ...rate(doneBytes, file.size - bytesUploaded, began, Date.now()),
        };
      });
      if (!parts) return;
      this.set(id, run, { status: 'completing', progress: 100 });
      await this.api.completeMultipart(fileId, parts);
      this.finish(id, run);
    } catch (e) {
      this.fail(id, run, e, UPLOAD_TEXTS.resumeFailed);
    }
  }

  /** Adds an entry for each interrupted upload of the work space that is not listed yet. */
  async loadInterruptedUploads(workspaceId: string): Promise<void> {
    try {
      const reply = await this.api.pendingUploads(workspaceId);
      for (const record of reply?.data ?? []) {
        if (this.state.find(record.id)) continue;
        const meta = record.metadata ?? {};
        const stored = meta.uploadedParts;
        const total = meta.totalParts;
        this.state.add({
          id: record.id,
          fileId: record.id,
          file: { name: record.name, size: record.size, type: 'application/octet-stream' },
          workspaceId,
          status: 'interrupted',
          canResume: true,
          progress: stored && total ? percent(stored, total) : 0,
          bytesUploaded: stored && meta.partSize ? stored * meta.partSize : 0,
          uploadSpeed: 0,
          uploadedParts: stored,
          totalParts: total,
          partSize: meta.partSize,
          uploadId: meta.uploadId,
          uploadExpiresAt: meta.uploadExpiresAt ? new Date(meta.uploadExpiresAt) : undefined,
          startedAt: record.createdAt ? new Date(record.createdAt) : new Date(),
        });
      }
    } catch (e) {
      console.error('[UploadManager] Failed to load interrupted uploads:', errorText(e));
    }
  }

  /**
   * Uploads the file and answers its file id once the upload is complete.
   * Gives up with "Upload timeout" after 600 seconds without progress, and
   * then cancels the upload, so that nothing goes on behind the failure; the
   * completion call is not counted (the application gives it a deadline of
   * its own and answers with its text).
   */
  uploadAndWait(file: File, workspaceId: string): Promise<string> {
    const id = this.queueUpload(file, workspaceId, true);
    return new Promise((resolve, reject) => {
      const waiter: Waiter = { resolve, reject };
      this.waiters.set(id, waiter);
      this.armStall(id, waiter);
      // The run may have ended already (a file without bytes fails at once).
      this.settleWait(id);
    });
  }

  // -- one run of an entry -----------------------------------------------------

  private async start(id: string, skipDuplicateCheck: boolean): Promise<void> {
    const run = this.newRun(id);
    try {
      const entry = this.state.find(id)!;
      if (!(entry.file instanceof Blob)) throw new UploadFailure(UPLOAD_TEXTS.noFile);
      const file = entry.file as File;
      if (!skipDuplicateCheck && isMultipart(file.size)) {
        const hashes = await this.hasher.hash(file, { signal: run.signal, onProgress: () => this.touch(id) });
        this.set(id, run, hashes);
        if (!this.current(id, run)) return;
        try {
          const reply = await this.api.checkDuplicate(entry.workspaceId, hashes.contentHash);
          if (!this.current(id, run)) return;
          if (reply?.isDuplicate) {
            this.set(id, run, { isDuplicate: true, duplicateFileInfo: reply.existingFile ?? undefined });
            this.runs.delete(id);
            return;
          }
        } catch (e) {
          console.warn('[UploadManager] Duplicate check failed, proceeding with upload:', errorText(e));
        }
      }
      if (!this.current(id, run)) return;
      if (isMultipart(file.size)) await this.uploadInParts(id, run, file);
      else await this.uploadWhole(id, run, file);
    } catch (e) {
      this.fail(id, run, e, UPLOAD_TEXTS.failed);
    }
  }

  private async uploadWhole(id: string, run: AbortController, file: File): Promise<void> {
    const entry = this.state.find(id)!;
    const contentType = contentTypeOf(file);
    this.set(id, run, { status: 'initializing' });
    const init = await this.api.initSingle({
      workspaceId: entry.workspaceId,
      filename: file.name,
      contentType,
      size: file.size,
    });
    if (!this.current(id, run)) return;
    this.set(id, run, { fileId: init.fileId, status: 'uploading' });
    const began = Date.now();
    let reply: TransferReply;
    try {
      reply = await putSigned(init.presignedUrl, file, {
        contentType,
        signal: run.signal,
        onProgress: (loaded, total) =>
          this.set(id, run, {
            progress: percent(loaded, total),
            bytesUploaded: loaded,
            ...rate(loaded, total - loaded, began, Date.now()),
          }),
      });
    } catch (e) {
      throw new UploadFailure(e instanceof TransferError && e.kind === 'aborted' ? UPLOAD_TEXTS.aborted : UPLOAD_TEXTS.failed);
    }
    if (reply.status < 200 || reply.status > 299) throw new UploadFailure(`Upload failed with status ${reply.status}`);
    if (!this.current(id, run)) return;
    this.set(id, run, { status: 'completing', progress: 100, bytesUploaded: file.size });
    await this.api.completeSingle(init.fileId, file.size);
    this.finish(id, run);
  }

  private async uploadInParts(id: string, run: AbortController, file: File): Promise<void> {
    const entry = this.state.find(id)!;
    const total = partCount(file.size);
    const contentType = contentTypeOf(file);
    this.set(id, run, { status: 'initializing', progress: 0 });

    let hashes = entry.contentHash && entry.firstChunkHash ? { contentHash: entry.contentHash, firstChunkHash: entry.firstChunkHash } : null;
    if (!hashes) {
      hashes = await this.hasher.hash(file, {
        signal: run.signal,
        onProgress: (hashed) => {
          this.touch(id);
          if (hashed >= Math.min(PART_SIZE, file.size)) this.set(id, run, { progress: 5 });
        },
      });
    }
    this.set(id, run, { progress: 10, ...hashes });
    if (!this.current(id, run)) return;

    const init = await this.api.initMultipart({
      workspaceId: entry.workspaceId,
      filename: file.name,
      contentType,
      size: file.size,
      partSize: PART_SIZE,
      contentHash: hashes.contentHash,
      firstChunkHash: hashes.firstChunkHash,
    });
    if (!this.current(id, run)) {
      // Cancelled while the upload was being opened: close it again.
      if (init?.fileId && init.uploadId) this.abortQuietly(init.fileId);
      return;
    }
    this.set(id, run, {
      fileId: init.fileId,
      uploadId: init.uploadId,
      totalParts: total,
      uploadedParts: 0,
      partSize: PART_SIZE,
      canResume: true,
      status: 'uploading',
    });

    const all = range(total);
    const addresses = await this.api.partAddresses(init.fileId, all);
    if (!this.current(id, run)) return;
    const began = Date.now();
    const parts = await this.sendParts(id, run, file, all, addresses?.parts ?? [], PART_SIZE, (done) => {
      const bytesUploaded = Math.min(done * PART_SIZE, file.size);
      return {
        uploadedParts: done,
        progress: percent(done, total),
        bytesUploaded,
        ...rate(bytesUploaded, file.size - bytesUploaded, began, Date.now()),
      };
    });
    if (!parts) return;
    this.set(id, run, { status: 'completing', progress: 100 });
    await this.api.completeMultipart(init.fileId, parts);
    this.finish(id, run);
  }

  /**
   * Sends `parts` in batches of four; answers their ETags sorted by part
   * number, or null when the run ended on the way. Every part must have an
   * address before the first byte goes: a part left out would leave a hole
   * in the finished file.
   */
  private async sendParts(
    id: string,
    run: AbortController,
    file: File,
    parts: readonly number[],
    addresses: readonly PartAddress[],
    partSize: number,
    afterBatch: (doneCount: number, doneBytes: number) => UploadChanges,
  ): Promise<CompletedPart[] | null> {
    const urls = new Map(addresses.map((a) => [a.partNumber, a.presignedUrl]));
    const unaddressed = parts.find((k) => !urls.get(k));
    if (unaddressed !== undefined) throw new UploadFailure(missingPartUrl(unaddressed));
    const contentType = contentTypeOf(file);
    const done: CompletedPart[] = [];
    let doneBytes = 0;
    for (const batch of batches(parts)) {
      if (!this.current(id, run)) return null;
      const sent = await Promise.all(
        batch.map(async (k) => {
          const [start, end] = partRange(k, file.size, partSize);
          let reply: TransferReply;
          try {
            reply = await putSigned(urls.get(k)!, file.slice(start, end), { contentType, signal: run.signal });
          } catch (e) {
            throw new UploadFailure(partFailed(k, e instanceof Error ? e.message : UPLOAD_TEXTS.failed));
          }
          if (reply.status < 200 || reply.status > 299) throw new UploadFailure(partFailed(k, reply.statusText || String(reply.status)));
          if (!reply.etag) throw new UploadFailure(noEtag(k));
          return { part: { partNumber: k, etag: quoteEtag(reply.etag) }, bytes: end - start };
        }),
      );
      if (!this.current(id, run)) return null;
      for (const s of sent) {
        done.push(s.part);
        doneBytes += s.bytes;
      }
      this.set(id, run, afterBatch(done.length, doneBytes));
    }
    return done.sort((a, b) => a.partNumber - b.partNumber);
  }

  // -- bookkeeping -------------------------------------------------------------

  private newRun(id: string): AbortController {
    this.runs.get(id)?.abort();
    const run = new AbortController();
    this.runs.set(id, run);
    this.touch(id);
    return run;
  }

  private endRun(id: string): void {
    this.runs.get(id)?.abort();
    this.runs.delete(id);
  }

  /** True while `run` is the entry's live run. */
  private current(id: string, run: AbortController): boolean {
    return this.runs.get(id) === run && !run.signal.aborted && this.state.find(id) !== undefined;
  }

  private set(id: string, run: AbortController, changes: UploadChanges): void {
    if (!this.current(id, run)) return;
    this.update(id, changes);
    this.touch(id);
  }

  /** Every change of an entry goes through here, so that a waiting caller learns its outcome at once. */
  private update(id: string, changes: UploadChanges): void {
    this.state.update(id, changes);
    this.settleWait(id);
  }

  /** Answers the caller waiting on the entry once it is complete, failed, cancelled or gone. */
  private settleWait(id: string): void {
    const waiter = this.waiters.get(id);
    if (!waiter) return;
    const entry = this.state.find(id);
    if (!entry) return this.endWait(id, waiter, () => waiter.reject(new Error(UPLOAD_TEXTS.notFound)));
    if (entry.status === 'completed' && entry.fileId) return this.endWait(id, waiter, () => waiter.resolve(entry.fileId!));
    if (entry.status === 'failed') return this.endWait(id, waiter, () => waiter.reject(new Error(entry.error || UPLOAD_TEXTS.failed)));
    if (entry.status === 'cancelled') this.endWait(id, waiter, () => waiter.reject(new Error(UPLOAD_TEXTS.cancelled)));
  }

  /**
   * Gives up on the waiting caller WAIT_STALL_MS after the entry's last
   * progress, and cancels the upload first; progress in between moves the
   * deadline on. The completion call is left to the application, which ends
   * it by its own deadline and says so in the entry's error.
   */
  private armStall(id: string, waiter: Waiter): void {
    const idle = () => Date.now() - (this.lastActivity.get(id) ?? 0);
    waiter.stall = setTimeout(() => {
      if (this.state.find(id)?.status === 'completing') this.touch(id);
      if (idle() < WAIT_STALL_MS) return this.armStall(id, waiter);
      this.endWait(id, waiter, () => {
        this.cancel(id);
        waiter.reject(new Error(UPLOAD_TEXTS.timeout));
      });
    }, Math.max(0, WAIT_STALL_MS - idle()));
  }

  /** Drops the waiter before `answer` runs, so that what `answer` changes does not answer it twice. */
  private endWait(id: string, waiter: Waiter, answer: () => void): void {
    clearTimeout(waiter.stall);
    this.waiters.delete(id);
    answer();
  }

  private touch(id: string): void {
    this.lastActivity.set(id, Date.now());
  }

  private finish(id: string, run: AbortController): void {
    this.set(id, run, { status: 'completed', completedAt: new Date() });
    if (this.runs.get(id) === run) this.runs.delete(id);
  }

  /** Marks the run's entry failed and stops what is still in flight of it. */
  private fail(id: string, run: AbortController, error: unknown, fallback: string): void {
    if (!this.current(id, run)) return;
    const text = failureText(error, fallback);
    console.error('[UploadManager] Upload failed:', text);
    this.set(id, run, { status: 'failed', error: text });
    this.endRun(id);
  }

  private abortQuietly(fileId: string): Promise<void> {
    return this.api.abort(fileId).then(
      () => undefined,
      (e: unknown) => console.warn('[UploadManager] Abort failed:', errorText(e)),
    );
  }
}

function range(n: number): number[] {
  return Array.from({ length: n }, (_, i) => i + 1);
}
