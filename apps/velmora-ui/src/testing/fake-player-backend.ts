import { LoadedTracks, PlayerBackend, PlayerStatus } from '../app/player/player-backend';

/** A promise with its resolve and reject at hand. */
export interface Deferred<T> {
  readonly promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** A load reply for `count` tracks of `durationSecs` seconds. */
export function loadedTracks(count: number, changes: Partial<LoadedTracks> = {}): LoadedTracks {
  return {
    trackCount: count,
    durationSecs: 95,
    sampleRate: 48000,
    bitsPerSample: 24,
    channels: 2,
    trackChannels: Array.from({ length: count }, () => 2),
    waveforms: Array.from({ length: count }, () => ({ minMax: [[-0.5, 0.5]], durationSecs: 95, sampleRate: 48000 })),
    ...changes,
  };
}

/**
 * The application's multi-track player as the stem player sees it: every
 * call is logged as a short text ("mute 2 true"); a test may hold a call
 * back with `holdNext` and decide its outcome later.
 */
export class FakePlayerBackend implements PlayerBackend {
  readonly calls: string[] = [];
  load: () => Promise<LoadedTracks> = () => Promise.resolve(loadedTracks(3));
  statusReply: () => Promise<PlayerStatus> = () => Promise.resolve({ playing: false, currentTime: 0, peaks: [] });
  private readonly held = new Map<string, Deferred<void>[]>();

  /** The next call whose text starts with `prefix` waits until the returned deferred settles. */
  holdNext(prefix: string): Deferred<void> {
    const d = deferred<void>();
    this.held.set(prefix, [...(this.held.get(prefix) ?? []), d]);
    return d;
  }

  count(prefix: string): number {
    return this.calls.filter((c) => c.startsWith(prefix)).length;
  }

  private record(call: string): Promise<void> {
    this.calls.push(call);
    for (const [prefix, waiting] of this.held) {
      if (call.startsWith(prefix) && waiting.length > 0) return waiting.shift()!.promise;
    }
    return Promise.resolve();
  }

  loadTracks(paths: readonly string[]): Promise<LoadedTracks> {
    this.calls.push(`load ${paths.join(',')}`);
    return this.load();
  }

  play(): Promise<void> {
    return this.record('play');
  }

  pause(): Promise<void> {
    return this.record('pause');
  }

  stop(): Promise<void> {
    return this.record('stop');
  }

  seek(seconds: number): Promise<void> {
    return this.record(`seek ${seconds}`);
  }

  status(): Promise<PlayerStatus> {
    this.calls.push('status');
    return this.statusReply();
  }

  setMute(index: number, muted: boolean): Promise<void> {
    return this.record(`mute ${index} ${muted}`);
  }

  setSolo(index: number, soloed: boolean): Promise<void> {
    return this.record(`solo ${index} ${soloed}`);
  }

  setVolume(index: number, volume: number): Promise<void> {
    return this.record(`volume ${index} ${+volume.toFixed(4)}`);
  }

  setMasterVolume(volume: number): Promise<void> {
    return this.record(`master ${+volume.toFixed(4)}`);
  }
}
