import { DestroyRef, Injectable, computed, inject, signal } from '@angular/core';

import { AnalyticsService } from '../analytics/analytics-service';
import { Bridge } from '../bridge/bridge';
import { errorText } from '../bridge/error-text';
import { OvriAiWarmup } from '../downloads/warmup-service';
import { PlayerTrackInput } from '../player/player-track';
import { DevModeService } from '../settings/dev-mode-service';
import { RestartGuard } from '../updates/restart-guard';
import { droppedFile } from './dropped-file';
import { NativeDrop } from './native-drop';
import { progressLabel, stageDisplay } from './progress-label';
import { isActionReady, warmupFailure, warmupMessage } from './readiness';
import { RunBrowserStore } from './run-browser-store';
import { RunFile, StemFile, resultMasterFile, resultPlayerTracks, resultStemFiles } from './run-files';
import { newRunId } from './run-id';
import { SongDetails } from './song-details';
import { CANCEL_MARKER } from './stem-catalog';
import {
  Envelope,
  STEMS_PROGRESS_EVENT,
  StemCommands,
  StemsProgress,
  TesselSeparateRequest,
  ToolResult,
  ToolStem,
} from './stem-commands';
import { TIERS, Tier } from './tiers';

export interface DispatchInfo {
  readonly displayName: string;
  readonly engine: string;
  readonly runtime: string;
  readonly compute: string;
  readonly tier: string;
}

export interface RunResult {
  readonly stems: readonly ToolStem[];
  readonly outputDir: string;
  readonly durationMs: number;
  readonly modelUsed: string;
  readonly engine?: string;
  readonly runtime?: string;
  readonly compute?: string;
}

export type ToolSection = 'setup' | 'separating' | 'cancelling';

/**
 * The state and actions of the stem tool: the tier and developer options,
 * one separation run at a time with its progress and cancellation, and the
 * finished run's files and player tracks. Nothing outlives the screen.
 */
@Injectable()
export class StemToolStore {
  private readonly commands = inject(StemCommands);
  private readonly bridge = inject(Bridge);
  private readonly warmup = inject(OvriAiWarmup);
  private readonly devMode = inject(DevModeService);
  private readonly analytics = inject(AnalyticsService);
  private readonly runs = inject(RunBrowserStore);
  private readonly nativeDrop = inject(NativeDrop);
  private readonly restartGuard = inject(RestartGuard);
  private stopProgress: (() => void) | null = null;
  private stopDrops: (() => void) | null = null;
  private destroyed = false;

  readonly tier = signal<Tier>('lite');
  readonly engineRuntime = signal('auto');
  readonly modelSource = signal('auto');
  readonly precision = signal('auto');
  readonly chunkSize = signal(0);
  readonly numOverlap = signal(0);
  readonly processing = signal(false);
  readonly progressPercent = signal(0);
  readonly progressStage = signal('');
  readonly currentRunId = signal<string | null>(null);
  readonly cancelRequested = signal(false);
  readonly cancelling = signal(false);
  readonly dispatchInfo = signal<DispatchInfo | null>(null);
  readonly result = signal<RunResult | null>(null);
  readonly error = signal<string | null>(null);
  readonly dragOver = signal(false);
  readonly stemsDir = signal('');
  readonly mastersDir = signal('');
  readonly stemFiles = signal<readonly StemFile[]>([]);
  readonly masterFile = signal<RunFile | null>(null);
  readonly playerTracks = signal<readonly PlayerTrackInput[]>([]);

  readonly tierInfo = computed(() => TIERS[this.tier()]);
  /** The chosen tier's model warm-up. */
  private readonly modelWarmup = computed(() => this.tierInfo().warmup(this.warmup));
  readonly ready = computed(() => isActionReady(this.tierInfo(), this.engineRuntime(), this.modelWarmup()));
  readonly warmupMessage = computed(() => warmupMessage(this.tierInfo(), this.modelWarmup()));
  readonly warmupFailure = computed(() => warmupFailure(this.modelWarmup()));
  readonly section = computed<ToolSection | null>(() => {
    if (this.processing()) return this.cancelling() ? 'cancelling' : 'separating';
    return this.result() === null && this.error() === null ? 'setup' : null;
  });
  readonly progressLabel = computed(() => progressLabel(this.progressStage(), this.devMode.enabled()));
  /** The engine named under the progress and in the result. */
  readonly engineLabel = computed(
    () => this.dispatchInfo()?.displayName || this.result()?.modelUsed || this.tierInfo().displayName,
  );

  constructor() {
    inject(DestroyRef).onDestroy(() => {
      this.destroyed = true;
      this.stopDrops?.();
      this.stopListening();
    });
  }

  /** Opening the screen: the past runs, the tier's defaults, then the drop listener. */
  async open(): Promise<void> {
    void this.runs.loadStemsRuns();
    void this.loadDefaults();
    try {
      const stop = await this.nativeDrop.start({
        over: () => this.dragOver.set(true),
        leave: () => this.dragOver.set(false),
        drop: (paths) => this.onDrop(paths),
      });
      if (this.destroyed) stop();
      else this.stopDrops = stop;
    } catch (e) {
      console.warn('[LocalStems] Native drop listener unavailable:', errorText(e));
    }
  }

  private async loadDefaults(): Promise<void> {
    const tier = this.tier();
    try {
      const defaults = await this.commands.inferenceDefaults(tier);
      if (this.tier() !== tier) return;
      this.precision.set(defaults.precision);
      this.chunkSize.set(defaults.chunkSize);
      this.numOverlap.set(defaults.numOverlap);
    } catch (e) {
      console.warn('[Tessel] Failed to load inference defaults:', errorText(e));
    }
  }

  /** Choosing a tier (also the one already chosen) resets the runtime and reloads the defaults. */
  selectTier(tier: Tier): void {
    this.tier.set(tier);
    this.engineRuntime.set('auto');
    void this.loadDefaults();
  }

  // ---- starting runs -------------------------------------------------------

  /** The native open dialog, then the song details; confirmed details start a run. */
  async chooseFile(askDetails: (path: string, tier: Tier) => Promise<SongDetails | undefined>): Promise<void> {
    if (this.processing()) return;
    let path: string | null;
    try {
      path = await this.commands.chooseAudioFile();
    } catch (e) {
      this.error.set(errorText(e));
      return;
    }
    if (path === null) return;
    const details = await askDetails(path, this.tier());
    if (details) await this.startRun(path, details);
  }

  onDrop(paths: readonly string[]): void {
    this.dragOver.set(false);
    const outcome = droppedFile(paths);
    if (outcome === null) return;
    if ('error' in outcome) {
      this.error.set(outcome.error);
      return;
    }
    console.info('[LocalStems] File dropped:', outcome.path);
    void this.startRun(outcome.path);
  }

  /**
   * One run at a time: progress events carry no run id, so a second run would
   * mix its progress and its cancel into the first. A file chosen or dropped
   * while a run is in progress is ignored.
   */
  async startRun(path: string, details?: SongDetails): Promise<void> {
    if (this.processing()) {
      console.warn('[Tessel] A run is in progress; ignoring', path);
      return;
    }
    this.reset();
    this.cancelling.set(false);
    this.cancelRequested.set(false);
    // An automatic restart after an update waits until the run has ended.
    const releaseRestart = this.restartGuard.hold();
    const runId = newRunId();
    this.currentRunId.set(runId);
    this.processing.set(true);
    this.progressPercent.set(0);
    this.progressStage.set('loading_model');
    this.dispatchInfo.set(null);
    // The run starts only once its progress can be heard: its first event names the engine.
    try {
      this.stopProgress = await this.bridge.listen<StemsProgress>(STEMS_PROGRESS_EVENT, (p) => this.onProgress(p));
    } catch {
      this.stopProgress = null;
    }
    const started = Date.now();
    const tier = this.tier();
    const model = this.tierInfo().displayName;
    console.info('[Tessel] Starting separation:', path, model, runId);
    this.analytics.capture('tessel_separation_started', {
      tier,
      model,
      ...(details ? { song_name: details.songName, artist: details.artist } : {}),
      engine_runtime: this.engineRuntime(),
      precision: this.precision(),
    });
    try {
      if (details) await this.runDialogRoad(path, details, runId, started);
      else await this.runDropRoad(path, started);
    } catch (e) {
      this.onRejected(e, started);
    } finally {
      this.stopListening();
      this.progressPercent.set(100);
      this.progressStage.set('Complete');
      this.processing.set(false);
      this.cancelling.set(false);
      this.cancelRequested.set(false);
      this.currentRunId.set(null);
      releaseRestart();
    }
  }

  /** The request sent for a run; option values not read from the application yet are left to its defaults. */
  separateRequest(path: string, details: SongDetails, runId: string): TesselSeparateRequest {
    return {
      filePath: path,
      artist: details.artist,
      songName: details.songName,
      tier: this.tier(),
      mastersDriveId: details.mastersDriveId,
      stemsDriveId: details.stemsDriveId,
      engineRuntime: this.engineRuntime(),
      modelSource: this.modelSource(),
      precision: this.precision(),
      chunkSize: this.chunkSize() || null,
      numOverlap: this.numOverlap() || null,
      runId,
    };
  }

  private async runDialogRoad(path: string, details: SongDetails, runId: string, started: number): Promise<void> {
    const tier = this.tier();
    const reply = await this.commands.separate(this.separateRequest(path, details, runId));
    this.result.set({
      stems: [],
      outputDir: reply.stemsDir,
      durationMs: reply.durationMs,
      modelUsed: reply.displayName,
      engine: reply.engine,
      runtime: reply.runtime,
      compute: reply.compute,
    });
    this.stemsDir.set(reply.stemsDir);
    this.mastersDir.set(reply.mastersDir);
    this.analytics.capture('tessel_separation_completed', {
      tier,
      model: reply.displayName,
      engine: reply.engine,
      runtime: reply.runtime,
      compute: reply.compute,
      song_name: details.songName,
      artist: details.artist,
      stem_count: reply.stemCount,
      duration_ms: reply.durationMs,
      wall_time_ms: Date.now() - started,
      engine_runtime: this.engineRuntime(),
      precision: this.precision(),
    });
    await this.listRunFiles();
    await this.runs.loadStemsRuns();
  }

  private async runDropRoad(path: string, started: number): Promise<void> {
    const { id: tier, dropEngine, displayName } = this.tierInfo();
    const envelope: Envelope<ToolResult> =
      dropEngine !== null ? await this.commands.marlwindSplit(path, dropEngine) : await this.commands.bsroformerSplit(path);
    if (envelope.success && envelope.data) {
      const data = envelope.data;
      this.result.set({ ...data, modelUsed: data.modelUsed || displayName });
      this.analytics.capture('tessel_separation_completed', {
        tier,
        model: data.modelUsed || displayName,
        stem_count: data.stems?.length ?? 0,
        duration_ms: data.durationMs,
        wall_time_ms: Date.now() - started,
        flow: 'legacy',
      });
      return;
    }
    const error = envelope.error || 'Unknown error';
    this.error.set(error);
    this.analytics.capture('tessel_separation_failed', { tier, error, flow: 'legacy' });
  }

  private onRejected(e: unknown, started: number): void {
    const text = errorText(e);
    const tier = this.tier();
    if (text.includes(CANCEL_MARKER)) {
      console.info('[Tessel] Run cancelled cleanly');
      this.analytics.capture('tessel_separation_failed', {
        tier,
        error: 'cancelled',
        cancelled: true,
        wall_time_ms: Date.now() - started,
      });
      this.result.set(null);
      this.error.set(null);
      return;
    }
    this.error.set(text);
    this.analytics.capture('tessel_separation_failed', { tier, error: text, wall_time_ms: Date.now() - started });
  }

  /** The finished run's stems and master, and the tracks of its player. */
  private async listRunFiles(): Promise<void> {
    try {
      const stems = await this.commands.listOutputDir(this.stemsDir());
      if (stems.success && stems.data) this.stemFiles.set(resultStemFiles(stems.data));
      const masters = await this.commands.listOutputDir(this.mastersDir());
      if (masters.success && masters.data) this.masterFile.set(resultMasterFile(masters.data));
    } catch (e) {
      console.warn('[Tessel] Failed to list run files:', errorText(e));
    }
    this.playerTracks.set(resultPlayerTracks(this.masterFile(), this.stemFiles()));
    await this.runs.loadStemsRuns();
  }

  private onProgress(p: StemsProgress): void {
    if (!this.processing()) return;
    if (p.stage === 'engine_selected' && p.displayName) {
      this.dispatchInfo.set({
        displayName: p.displayName ?? '',
        engine: p.engine ?? '',
        runtime: p.runtime ?? '',
        compute: p.compute ?? '',
        tier: p.tier ?? '',
      });
      return;
    }
    this.progressPercent.set(p.percent);
    this.progressStage.set(stageDisplay(p.stage ?? ''));
  }

  private stopListening(): void {
    this.stopProgress?.();
    this.stopProgress = null;
  }

  // ---- cancelling ----------------------------------------------------------

  async cancel(): Promise<void> {
    if (this.cancelRequested() || !this.processing()) return;
    const runId = this.currentRunId();
    if (!runId) {
      console.warn('[Tessel] cancelProcessing called with no active runId');
      return;
    }
    this.cancelRequested.set(true);
    try {
      await this.commands.cancel(runId);
      console.info(`[Tessel] Cancel ack received for runId=${runId}`);
    } catch (e) {
      console.warn('[Tessel] Cancel invoke failed — falling back to UI state only:', errorText(e));
    }
    this.cancelling.set(true);
  }

  /** "Try Again" and "Process Another": back to the setup, closing the result's player. */
  reset(): void {
    this.result.set(null);
    this.error.set(null);
    this.masterFile.set(null);
    this.stemFiles.set([]);
    this.stemsDir.set('');
    this.mastersDir.set('');
    this.playerTracks.set([]);
  }
}
