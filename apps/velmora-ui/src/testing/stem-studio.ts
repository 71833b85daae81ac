import { ComponentFixture, TestBed } from '@angular/core/testing';

import { LocalStemsToolComponent } from '../app/stems/local-stems-tool';
import { FolderEntry, StemsRun, TesselSeparateReply } from '../app/stems/stem-commands';
import { CommandHandler } from './fake-bridge';
import { Deferred, deferred, loadedTracks } from './fake-player-backend';
import { settle } from './settle';

export function fileEntry(folder: string, name: string, sizeMb = 2): FolderEntry {
  return { name, path: `${folder}/${name}`, isDir: false, sizeMb };
}

export function folderEntry(folder: string, name: string): FolderEntry {
  return { name, path: `${folder}/${name}`, isDir: true, sizeMb: 0 };
}

export const STEMS_DIR = '/mnt/studio/Velmora/Stems/Nina/Blue/20250314_0905--tessel-lite';
export const MASTERS_DIR = '/mnt/studio/Velmora/Masters/Nina/Blue';

export function separateReply(changes: Partial<TesselSeparateReply> = {}): TesselSeparateReply {
  return {
    stemsDir: STEMS_DIR,
    mastersDir: MASTERS_DIR,
    runFolder: '20250314_0905--tessel-lite',
    stemCount: 2,
    durationMs: 41_250,
    tier: 'lite',
    displayName: 'Tessel Lite',
    engine: 'vavu',
    runtime: 'vavu',
    compute: 'cpu',
    ...changes,
  };
}

/**
 * The application's side of the stem tool for component tests: folders as a
 * map from path to entries, the run index, and `tessel_separate` answered by
 * a deferred the test settles.
 */
export class StemStudio {
  folders = new Map<string, FolderEntry[]>([
    [STEMS_DIR, [fileEntry(STEMS_DIR, 'instrumental.wav'), fileEntry(STEMS_DIR, 'vocals.wav')]],
    [MASTERS_DIR, [fileEntry(MASTERS_DIR, 'blue.wav', 30)]],
  ]);
  runs: StemsRun[] = [];
  separation: Deferred<TesselSeparateReply> | null = null;
  /** Called when a separation starts, before the command answers (progress events go here). */
  onSeparate: (request: Record<string, unknown>) => void = () => undefined;
  settings = new Map<string, string>();

  commands(): Record<string, CommandHandler> {
    return {
      tessel_inference_defaults: () => ({ precision: 'auto', chunkSize: 588800, numOverlap: 2 }),
      list_stems_runs: () => this.runs.map((r) => ({ ...r })),
      tessel_separate: ({ request }) => {
        this.separation = deferred<TesselSeparateReply>();
        this.onSeparate(request as Record<string, unknown>);
        return this.separation.promise;
      },
      local_tessel_cancel: () => null,
      list_output_dir: ({ dirPath }) => ({ success: true, data: this.folders.get(dirPath as string) ?? [], error: null }),
      list_directory: ({ dirPath }) => this.folders.get(dirPath as string) ?? [],
      get_drag_icon_path: () => '/tmp/velmora-drag-icon.png',
      'plugin:drag|start_drag': () => null,
      'plugin:opener|reveal_item_in_dir': () => null,
      'plugin:dialog|open': () => '/music/blue.wav',
      extract_audio_metadata: () => ({
        artist: 'Nina',
        title: 'Blue',
        album: null,
        durationSecs: 180,
        format: 'wav',
        sampleRate: 44100,
        bitDepth: 16,
        channels: 2,
        source: 'tags',
      }),
      list_velstores: () => [],
      get_drive_purposes: () => [],
      probe_velstores: () => [],
      get_setting: ({ key }) => this.settings.get(key as string) ?? null,
      player_load_tracks: ({ paths }) => loadedTracks((paths as string[]).length),
      player_status: () => ({ playing: false, currentTime: 0, duration: 95, peaks: [] }),
      player_stop: () => null,
      player_set_mute: () => null,
    };
  }
}

/** Opens the stem tool screen and lets its first commands answer. */
export async function openStemTool(): Promise<ComponentFixture<LocalStemsToolComponent>> {
  const fixture = TestBed.createComponent(LocalStemsToolComponent);
  fixture.detectChanges();
  await settle(fixture);
  return fixture;
}
