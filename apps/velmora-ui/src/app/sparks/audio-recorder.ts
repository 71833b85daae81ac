import { Injectable, inject, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { AudioBlackbox, CaptureMetadata } from './audio-blackbox';
import { repairedRecording } from './mp4-boxes';
import { voiceNoteName } from '../spark-model/spark';

export type RecorderStatus = 'idle' | 'requesting_permission' | 'recording' | 'stopped' | 'error';

export interface Microphone {
  readonly deviceId: string;
  readonly label: string;
  readonly isDefault: boolean;
}

/** A finished recording; its stored session stays open until the caller completes or discards it. */
export interface RecordedAudio {
  readonly blob: Blob;
  readonly sessionId: string;
  readonly duration: number;
  readonly mimeType: string;
  readonly metadata: CaptureMetadata;
  readonly fileName: string;
}

export const PREFERRED_DEVICE_KEY = 'audioRecorder.preferredDeviceId';
export const PIECE_MS = 1000;
export const RECORDER_TEXTS = {
  busy: 'Recording already in progress',
  failed: 'Recording failed',
  startFailed: 'Failed to start recording',
  noRecording: 'No active recording to stop',
} as const;

const FORMATS = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/mp4'];

/** The first recording format the platform supports, else "audio/webm". */
export function chooseRecordingFormat(isSupported: (type: string) => boolean): string {
  return FORMATS.find((f) => isSupported(f)) ?? 'audio/webm';
}

/**
 * The microphones among the devices. An input with an empty id is not a
 * microphone: before permission, browsers list one such placeholder.
 */
export function microphonesOf(devices: readonly MediaDeviceInfo[]): Microphone[] {
  const inputs = devices.filter((d) => d.kind === 'audioinput' && d.deviceId !== '');
  const defaultId = inputs.some((d) => d.deviceId === 'default') ? 'default' : inputs[0]?.deviceId;
  return inputs.map((d, i) => ({ deviceId: d.deviceId, label: d.label || `Microphone ${i + 1}`, isDefault: d.deviceId === defaultId }));
}

/**
 * The voice recorder of the whole interface: one recording at a time, a
 * piece every second, each piece kept in memory and in the browser database
 * (so that a crash loses at most the last second).
 */
@Injectable({ providedIn: 'root' })
export class AudioRecorder {
  private readonly blackbox = inject(AudioBlackbox);

  readonly status = signal<RecorderStatus>('idle');
  readonly sessionId = signal<string | null>(null);
  readonly startTime = signal<Date | null>(null);
  readonly duration = signal(0);
  readonly metadata = signal<CaptureMetadata | null>(null);
  readonly error = signal<string | null>(null);
  readonly microphones = signal<readonly Microphone[]>([]);
  readonly microphonesRead = signal(false);
  readonly preferredDeviceId = signal<string | null>(localStorage.getItem(PREFERRED_DEVICE_KEY));

  private stream: MediaStream | null = null;
  private recorder: MediaRecorder | null = null;
  private pieces: Blob[] = [];
  private mimeType = 'audio/webm';
  private stored: Promise<void> = Promise.resolve();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor() {
    navigator.mediaDevices?.addEventListener?.('devicechange', () => void this.readMicrophones());
  }

  async readMicrophones(): Promise<readonly Microphone[]> {
    try {
      const devices = (await navigator.mediaDevices?.enumerateDevices()) ?? [];
      this.microphones.set(microphonesOf(devices));
    } catch (e) {
      console.warn('[AudioRecorder] Could not list the microphones:', errorText(e));
      this.microphones.set([]);
    }
    this.microphonesRead.set(true);
    return this.microphones();
  }

  setPreferredDevice(deviceId: string | null): void {
    this.preferredDeviceId.set(deviceId);
    if (deviceId === null) localStorage.removeItem(PREFERRED_DEVICE_KEY);
    else localStorage.setItem(PREFERRED_DEVICE_KEY, deviceId);
  }

  /** Asks for the microphone once; true when granted (the list then carries names). */
  async requestPermission(): Promise<boolean> {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((t) => t.stop());
      await this.readMicrophones();
      return true;
    } catch (e) {
      console.warn('[AudioRecorder] Microphone permission refused:', errorText(e));
      return false;
    }
  }

  /** Starts a recording; also after a failed one ("error" is not a dead end). */
  async start(deviceId?: string): Promise<void> {
    const status = this.status();
    if (status !== 'idle' && status !== 'error') throw new Error(RECORDER_TEXTS.busy);
    const sessionId = crypto.randomUUID();
    this.sessionId.set(sessionId);
    this.error.set(null);
    this.status.set('requesting_permission');
    try {
      const device = deviceId ?? this.preferredDeviceId() ?? undefined;
      const constraints = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
      this.stream = await navigator.mediaDevices.getUserMedia({
        audio: device ? { ...constraints, deviceId: { exact: device } } : constraints,
      });
      if (!this.microphonesRead()) await this.readMicrophones();
      this.mimeType = chooseRecordingFormat((t) => MediaRecorder.isTypeSupported(t));
      const metadata = this.captureMetadata(this.stream, this.mimeType);
      this.metadata.set(metadata);
      await this.blackbox.startSession(sessionId, metadata).catch((e: unknown) => {
        console.error('[AudioRecorder] Could not store the session:', errorText(e));
      });

      this.pieces = [];
      this.stored = Promise.resolve();
      let index = 0;
      const recorder = new MediaRecorder(this.stream, { mimeType: this.mimeType });
      recorder.ondataavailable = (e) => {
        if (!e.data || e.data.size === 0) return;
        this.pieces.push(e.data);
        const chunkIndex = index++;
        this.stored = this.stored.then(() =>
          this.blackbox.storeChunk(sessionId, chunkIndex, e.data).catch((err: unknown) => {
            console.error('[AudioRecorder] Could not store a piece:', errorText(err));
          }),
        );
      };
      recorder.onerror = () => {
        this.status.set('error');
        this.error.set(RECORDER_TEXTS.failed);
        this.release();
      };
      this.recorder = recorder;
      recorder.start(PIECE_MS);
      const started = new Date();
      this.startTime.set(started);
      this.duration.set(0);
      this.status.set('recording');
      this.timer = setInterval(() => this.duration.set((Date.now() - started.getTime()) / 1000), 100);
    } catch (e) {
      const text = errorText(e);
      this.status.set('error');
      this.error.set(text && text !== '{}' ? text : RECORDER_TEXTS.startFailed);
      this.release();
      throw e;
    }
  }

  /**
   * Stops the recording and answers its audio, joined from the pieces held
   * in memory (a piece the database failed to keep is not lost). The stored
   * session is left open: the caller completes it once the note is saved, or
   * discards it.
   */
  async stop(): Promise<RecordedAudio> {
    const recorder = this.recorder;
    if (!recorder || recorder.state !== 'recording') throw new Error(RECORDER_TEXTS.noRecording);
    this.status.set('stopped');
    await new Promise<void>((resolve) => {
      recorder.addEventListener('stop', () => resolve(), { once: true });
      recorder.stop();
    });
    await this.stored;
    const mimeType = recorder.mimeType || this.mimeType;
    const started = this.startTime();
    const duration = started ? (Date.now() - started.getTime()) / 1000 : this.duration();
    const audio: RecordedAudio = {
      blob: await repairedRecording(new Blob(this.pieces, { type: mimeType }), mimeType),
      sessionId: this.sessionId()!,
      duration: Math.round(duration),
      mimeType,
      metadata: this.metadata()!,
      fileName: voiceNoteName(mimeType),
    };
    this.release();
    this.pieces = [];
    this.status.set('idle');
    return audio;
  }

  private release(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    this.recorder = null;
  }

  private captureMetadata(stream: MediaStream, mimeType: string): CaptureMetadata {
    const track = stream.getAudioTracks()[0];
    const settings = track?.getSettings?.() ?? {};
    const nav = navigator as Navigator & { deviceMemory?: number };
    const label = this.microphones().find((m) => m.deviceId === settings.deviceId)?.label ?? track?.label;
    return {
      capturedAt: new Date().toISOString(),
      capturedTimezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      device: {
        userAgent: navigator.userAgent,
        platform: navigator.platform || 'unknown',
        language: navigator.language,
        languages: [...(navigator.languages ?? [])],
        online: navigator.onLine,
        cookieEnabled: navigator.cookieEnabled,
        deviceMemory: nav.deviceMemory,
        hardwareConcurrency: navigator.hardwareConcurrency,
      },
      audioSettings: {
        mimeType,
        echoCancellation: true,
        noiseSuppression: true,
        autoGainControl: true,
        sampleRate: settings.sampleRate,
        channelCount: settings.channelCount,
        deviceId: settings.deviceId,
        deviceLabel: label,
      },
    };
  }
}
