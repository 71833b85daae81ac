import { Injectable } from '@angular/core';

import { repairedRecording } from './mp4-boxes';

export const BLACKBOX_DB = 'AudioBlackBox';
export const BLACKBOX_VERSION = 1;
export const NO_INDEXED_DB = 'IndexedDB is not supported in this browser';

/** What was known of the capture when a recording started. */
export interface CaptureMetadata {
  readonly capturedAt: string;
  readonly capturedTimezone: string;
  readonly device: {
    readonly userAgent: string;
    readonly platform: string;
    readonly language: string;
    readonly languages: readonly string[];
    readonly online: boolean;
    readonly cookieEnabled: boolean;
    readonly deviceMemory?: number;
    readonly hardwareConcurrency?: number;
  };
  readonly audioSettings: {
    readonly mimeType: string;
    readonly echoCancellation: boolean;
    readonly noiseSuppression: boolean;
    readonly autoGainControl: boolean;
    readonly sampleRate?: number;
    readonly channelCount?: number;
    readonly deviceId?: string;
    readonly deviceLabel?: string;
  };
}

interface SessionRecord {
  sessionId: string;
  startedAt: string;
  metadata: CaptureMetadata;
  completed: boolean;
}

interface ChunkRecord {
  id?: number;
  sessionId: string;
  chunkIndex: number;
  data: Blob;
  timestamp: string;
}

/** A recording that did not finish: offered back when the sparks list opens. */
export interface RecoverableRecording {
  readonly sessionId: string;
  readonly startedAt: string;
  readonly chunkCount: number;
  /** Seconds: one stored piece a second. */
  readonly estimatedDuration: number;
  readonly metadata: CaptureMetadata;
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'));
  });
}

/**
 * Every second of a recording, kept in the browser database "AudioBlackBox"
 * as it arrives, so that a recording outlives a crash or a closed window.
 */
@Injectable({ providedIn: 'root' })
export class AudioBlackbox {
  private db: Promise<IDBDatabase> | null = null;

  private open(): Promise<IDBDatabase> {
    if (typeof indexedDB === 'undefined') return Promise.reject(new Error(NO_INDEXED_DB));
    this.db ??= new Promise<IDBDatabase>((resolve, reject) => {
      const req = indexedDB.open(BLACKBOX_DB, BLACKBOX_VERSION);
      req.onupgradeneeded = () => {
        const db = req.result;
        const sessions = db.createObjectStore('sessions', { keyPath: 'sessionId' });
        sessions.createIndex('startedAt', 'startedAt', { unique: false });
        sessions.createIndex('completed', 'completed', { unique: false });
        const chunks = db.createObjectStore('chunks', { keyPath: 'id', autoIncrement: true });
        chunks.createIndex('sessionId', 'sessionId', { unique: false });
        chunks.createIndex('sessionId_chunkIndex', ['sessionId', 'chunkIndex'], { unique: true });
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    }).catch((e: unknown) => {
      this.db = null;
      throw e;
    });
    return this.db;
  }

  async startSession(sessionId: string, metadata: CaptureMetadata): Promise<void> {
    const db = await this.open();
    const tx = db.transaction('sessions', 'readwrite');
    const record: SessionRecord = { sessionId, startedAt: new Date().toISOString(), metadata, completed: false };
    tx.objectStore('sessions').put(record);
    await done(tx);
  }

  async storeChunk(sessionId: string, chunkIndex: number, data: Blob): Promise<void> {
    const db = await this.open();
    const tx = db.transaction('chunks', 'readwrite');
    const record: ChunkRecord = { sessionId, chunkIndex, data, timestamp: new Date().toISOString() };
    tx.objectStore('chunks').add(record);
    await done(tx);
  }

  async completeSession(sessionId: string): Promise<void> {
    const db = await this.open();
    const tx = db.transaction('sessions', 'readwrite');
    const store = tx.objectStore('sessions');
    const record = (await request(store.get(sessionId))) as SessionRecord | undefined;
    if (record) store.put({ ...record, completed: true });
    await done(tx);
  }

  /** Sessions not completed that hold at least one piece, oldest first. */
  async recoverable(): Promise<RecoverableRecording[]> {
    const db = await this.open();
    const tx = db.transaction(['sessions', 'chunks'], 'readonly');
    const sessions = (await request(tx.objectStore('sessions').getAll())) as SessionRecord[];
    const found: RecoverableRecording[] = [];
    for (const s of sessions.filter((s) => !s.completed)) {
      const count = await request(tx.objectStore('chunks').index('sessionId').count(IDBKeyRange.only(s.sessionId)));
      if (count > 0) {
        found.push({ sessionId: s.sessionId, startedAt: s.startedAt, chunkCount: count, estimatedDuration: count, metadata: s.metadata });
      }
    }
    return found.sort((a, b) => a.startedAt.localeCompare(b.startedAt));
  }

  /** The stored pieces of a session joined in order, as one audio object of its type. */
  async recover(sessionId: string): Promise<{ blob: Blob; mimeType: string; chunkCount: number; metadata: CaptureMetadata }> {
    const db = await this.open();
    const tx = db.transaction(['sessions', 'chunks'], 'readonly');
    const session = (await request(tx.objectStore('sessions').get(sessionId))) as SessionRecord | undefined;
    if (!session) throw new Error(`Session ${sessionId} not found`);
    const chunks = (await request(tx.objectStore('chunks').index('sessionId').getAll(IDBKeyRange.only(sessionId)))) as ChunkRecord[];
    if (chunks.length === 0) throw new Error(`No chunks found for session ${sessionId}`);
    chunks.sort((a, b) => a.chunkIndex - b.chunkIndex);
    const mimeType = session.metadata?.audioSettings?.mimeType || 'audio/webm';
    const blob = await repairedRecording(new Blob(chunks.map((c) => c.data), { type: mimeType }), mimeType);
    return { blob, mimeType, chunkCount: chunks.length, metadata: session.metadata };
  }

  /** Deletes the session and all its pieces in one transaction. */
  async discard(sessionId: string): Promise<void> {
    const db = await this.open();
    const tx = db.transaction(['sessions', 'chunks'], 'readwrite');
    tx.objectStore('sessions').delete(sessionId);
    const chunks = tx.objectStore('chunks');
    const keys = await request(chunks.index('sessionId').getAllKeys(IDBKeyRange.only(sessionId)));
    for (const key of keys) chunks.delete(key);
    await done(tx);
  }
}
