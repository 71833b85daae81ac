import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { MinMax } from './waveform';

export interface LoadedTracks {
  readonly trackCount?: number;
  readonly durationSecs: number;
  readonly sampleRate: number;
  readonly bitsPerSample: number;
  readonly channels: number;
  readonly trackChannels: readonly number[];
  readonly waveforms: readonly { readonly minMax: readonly MinMax[]; readonly durationSecs?: number; readonly sampleRate?: number }[];
}

export interface PlayerStatus {
  readonly playing: boolean;
  readonly currentTime: number;
  readonly duration?: number;
  /** One [left, right] level pair (0 to 1) per track. */
  readonly peaks: readonly (readonly [number, number])[];
}

/** What the stem player asks of the application's multi-track player. */
export interface PlayerBackend {
  loadTracks(paths: readonly string[]): Promise<LoadedTracks>;
  play(): Promise<void>;
  pause(): Promise<void>;
  stop(): Promise<void>;
  seek(seconds: number): Promise<void>;
  status(): Promise<PlayerStatus>;
  setMute(index: number, muted: boolean): Promise<void>;
  setSolo(index: number, soloed: boolean): Promise<void>;
  setVolume(index: number, volume: number): Promise<void>;
  setMasterVolume(volume: number): Promise<void>;
}

/** The player backend over the application's `player_*` commands. */
@Injectable({ providedIn: 'root' })
export class CommandPlayerBackend implements PlayerBackend {
  private readonly bridge = inject(Bridge);

  loadTracks(paths: readonly string[]): Promise<LoadedTracks> {
    return this.bridge.invoke<LoadedTracks>('player_load_tracks', { paths: [...paths] });
  }

  play(): Promise<void> {
    return this.bridge.invoke('player_play');
  }

  pause(): Promise<void> {
    return this.bridge.invoke('player_pause');
  }

  stop(): Promise<void> {
    return this.bridge.invoke('player_stop');
  }

  seek(seconds: number): Promise<void> {
    return this.bridge.invoke('player_seek', { seconds });
  }

  status(): Promise<PlayerStatus> {
    return this.bridge.invoke<PlayerStatus>('player_status');
  }

  setMute(index: number, muted: boolean): Promise<void> {
    return this.bridge.invoke('player_set_mute', { index, muted });
  }

  setSolo(index: number, soloed: boolean): Promise<void> {
    return this.bridge.invoke('player_set_solo', { index, soloed });
  }

  setVolume(index: number, volume: number): Promise<void> {
    return this.bridge.invoke('player_set_volume', { index, volume });
  }

  setMasterVolume(volume: number): Promise<void> {
    return this.bridge.invoke('player_set_master_volume', { volume });
  }
}
