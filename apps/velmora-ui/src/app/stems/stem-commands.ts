import { Injectable, inject } from '@angular/core';

import { Bridge } from '../bridge/bridge';
import { AUDIO_EXTENSIONS } from './stem-catalog';
import { Tier } from './tiers';

export interface InferenceDefaults {
  readonly precision: string;
  readonly chunkSize: number;
  readonly numOverlap: number;
}

/** The request of `tessel_separate`: all twelve fields are sent on every run. */
export interface TesselSeparateRequest {
  readonly filePath: string;
  readonly artist: string;
  readonly songName: string;
  readonly tier: Tier;
  readonly mastersDriveId: string | null;
  readonly stemsDriveId: string | null;
  readonly engineRuntime: string;
  readonly modelSource: string;
  readonly precision: string;
  /** Null leaves the choice to the application (its defaults have not been read yet). */
  readonly chunkSize: number | null;
  readonly numOverlap: number | null;
  readonly runId: string;
}

export interface TesselSeparateReply {
  readonly stemsDir: string;
  readonly mastersDir: string;
  readonly runFolder: string;
  readonly stemCount: number;
  readonly durationMs: number;
  readonly tier: string;
  readonly displayName: string;
  readonly engine: string;
  readonly runtime: string;
  readonly compute: string;
}

export interface ToolStem {
  readonly stemType: string;
  readonly label: string;
  readonly path: string;
  readonly sizeMb: number;
}

export interface ToolResult {
  readonly stems: readonly ToolStem[];
  readonly outputDir: string;
  readonly durationMs: number;
  readonly modelUsed: string;
}

/** The reply of the tool commands. */
export interface Envelope<T> {
  readonly success: boolean;
  readonly data: T | null;
  readonly error: string | null;
}

/** One folder entry of `list_output_dir` and `list_directory`. */
export interface FolderEntry {
  readonly name: string;
  readonly path: string;
  readonly isDir: boolean;
  readonly sizeMb: number;
}

/** One row of the run index as `list_stems_runs` answers it. */
export interface StemsRun {
  readonly id: string;
  readonly artist: string | null;
  readonly songName: string;
  readonly runFolder: string;
  readonly tier: string;
  readonly stemCount: number;
  readonly relativePath: string;
  readonly driveId: string;
  readonly driveLabel: string | null;
  readonly absolutePath: string | null;
  readonly createdAt: string;
  /** A JSON text {engine, precision, chunkSize, numOverlap, durationMs}. */
  readonly metadata: string;
}

/** The payload of "stems-progress". */
export interface StemsProgress {
  readonly stage: string;
  readonly percent: number;
  readonly displayName?: string;
  readonly engine?: string;
  readonly runtime?: string;
  readonly compute?: string;
  readonly tier?: string;
}

export const STEMS_PROGRESS_EVENT = 'stems-progress';

/** The application's separation, listing and drag-out commands as the stem tool uses them. */
@Injectable({ providedIn: 'root' })
export class StemCommands {
  private readonly bridge = inject(Bridge);

  inferenceDefaults(tier: Tier): Promise<InferenceDefaults> {
    return this.bridge.invoke<InferenceDefaults>('tessel_inference_defaults', { tier });
  }

  separate(request: TesselSeparateRequest): Promise<TesselSeparateReply> {
    return this.bridge.invoke<TesselSeparateReply>('tessel_separate', { request });
  }

  cancel(runId: string): Promise<void> {
    return this.bridge.invoke('local_tessel_cancel', { runId });
  }

  marlwindSplit(sourcePath: string, engine: string): Promise<Envelope<ToolResult>> {
    return this.bridge.invoke<Envelope<ToolResult>>('local_marlwind_split', { sourcePath, engine });
  }

  bsroformerSplit(sourcePath: string): Promise<Envelope<ToolResult>> {
    return this.bridge.invoke<Envelope<ToolResult>>('local_bsroformer_split', { sourcePath });
  }

  listOutputDir(dirPath: string): Promise<Envelope<FolderEntry[]>> {
    return this.bridge.invoke<Envelope<FolderEntry[]>>('list_output_dir', { toolName: 'stems', dirPath });
  }

  listRuns(): Promise<StemsRun[]> {
    return this.bridge.invoke<StemsRun[]>('list_stems_runs');
  }

  listDirectory(dirPath: string): Promise<FolderEntry[]> {
    return this.bridge.invoke<FolderEntry[]>('list_directory', { dirPath });
  }

  dragIconPath(): Promise<string> {
    return this.bridge.invoke<string>('get_drag_icon_path');
  }

  startDrag(paths: readonly string[], image: string): Promise<void> {
    return this.bridge.invoke('plugin:drag|start_drag', { item: [...paths], image });
  }

  reveal(paths: readonly string[]): Promise<void> {
    return this.bridge.invoke('plugin:opener|reveal_item_in_dir', { paths: [...paths] });
  }

  /** The native open dialog for one audio file; null when cancelled. */
  async chooseAudioFile(): Promise<string | null> {
    const chosen = await this.bridge.invoke<string | string[] | null>('plugin:dialog|open', {
      options: { multiple: false, directory: false, filters: [{ name: 'Audio', extensions: [...AUDIO_EXTENSIONS] }] },
    });
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    return typeof path === 'string' && path !== '' ? path : null;
  }
}
