import { DestroyRef, Injectable, inject, signal } from '@angular/core';

import { errorText } from '../bridge/error-text';
import { pastDragThreshold } from '../player/player-controls';
import { PlayerTrackInput } from '../player/player-track';
import { TrackContextMenuEvent, TrackDragStartEvent } from '../player/vel-player';
import { SnackBar } from '../shared/snack-bar';
import { isAudioFile, mastersFolderOf, runMasterTrack, runStemTracks } from './run-files';
import { offlineNotice, runViewTitle } from './run-rows';
import { FolderEntry, StemCommands, StemsRun } from './stem-commands';
import { TrackMenu, TrackMenuChoice, trackMenuPosition } from './track-menu';

export const OFFLINE_NOTICE_MS = 5000;
export const REVEAL_FAILED_NOTICE_MS = 10000;

/**
 * The past separations below the stem tool: the run index, an opened run with
 * its player, and taking files out of the application by native drags and
 * the reveal menu.
 */
@Injectable()
export class RunBrowserStore {
  private readonly commands = inject(StemCommands);
  private readonly snack = inject(SnackBar);
  private armedRun: { run: StemsRun; x: number; y: number } | null = null;
  private dragging = false;
  private dragIconFetch: Promise<string> | null = null;
  private stopArm: (() => void) | null = null;

  readonly stemsRuns = signal<readonly StemsRun[]>([]);
  readonly browsingRunPath = signal('');
  readonly browsingRunLabel = signal('');
  readonly browsingRunFiles = signal<readonly FolderEntry[]>([]);
  readonly browsingPlayerTracks = signal<readonly PlayerTrackInput[]>([]);
  readonly playerCtxMenu = signal<TrackMenu | null>(null);
  readonly dragIconPath = signal<string | null>(null);

  constructor() {
    inject(DestroyRef).onDestroy(() => this.disarm());
  }

  async loadStemsRuns(): Promise<void> {
    try {
      this.stemsRuns.set(await this.commands.listRuns());
    } catch (e) {
      console.error('[Tessel] Failed to load stems runs:', errorText(e));
    }
  }

  // ---- opening runs and folders ------------------------------------------

  /** A click on a run row: opens the run, unless the press started a drag of it. */
  clickRun(run: StemsRun): Promise<void> {
    if (this.dragging) {
      this.dragging = false;
      return Promise.resolve();
    }
    return this.browseRun(run);
  }

  async browseRun(run: StemsRun): Promise<void> {
    if (!run.absolutePath) {
      this.snack.open(offlineNotice(run), 'Dismiss', OFFLINE_NOTICE_MS);
      return;
    }
    const folder = run.absolutePath;
    this.browsingRunPath.set(folder);
    this.browsingRunLabel.set(runViewTitle(run));
    this.browsingRunFiles.set([]);
    this.browsingPlayerTracks.set([]);
    let entries: FolderEntry[];
    try {
      entries = await this.commands.listDirectory(folder);
    } catch (e) {
      console.error('[Tessel] Failed to list directory:', errorText(e));
      return;
    }
    if (this.browsingRunPath() !== folder) return;
    this.browsingRunFiles.set(entries);
    const stems = runStemTracks(entries);
    const master = await this.findMaster(folder, run.relativePath);
    if (this.browsingRunPath() !== folder) return;
    this.browsingPlayerTracks.set(master ? [master, ...stems] : stems);
  }

  /** The master copy of a run folder; null when there is none or it cannot be listed. */
  private async findMaster(runFolder: string, relativePath: string | null): Promise<PlayerTrackInput | null> {
    const masters = mastersFolderOf(runFolder, relativePath);
    if (!masters) return null;
    try {
      return runMasterTrack(await this.commands.listDirectory(masters));
    } catch {
      return null;
    }
  }

  async openFolder(entry: FolderEntry): Promise<void> {
    this.browsingRunPath.set(entry.path);
    try {
      const entries = await this.commands.listDirectory(entry.path);
      if (this.browsingRunPath() !== entry.path) return;
      this.browsingRunFiles.set(entries);
      this.browsingPlayerTracks.set(runStemTracks(entries));
    } catch (e) {
      console.error('[Tessel] Failed to list directory:', errorText(e));
    }
  }

  backToRuns(): void {
    this.browsingRunPath.set('');
    this.browsingRunLabel.set('');
    this.browsingRunFiles.set([]);
    this.browsingPlayerTracks.set([]);
  }

  // ---- the reveal menu -----------------------------------------------------

  openTrackMenu(e: TrackContextMenuEvent): void {
    const tall = e.selectedPaths.length > 1;
    this.playerCtxMenu.set({
      ...trackMenuPosition({ x: e.event.clientX, y: e.event.clientY }, windowSize(), tall),
      trackPath: e.track.path,
      trackName: e.track.name,
      isMaster: e.track.isMaster,
      masterPath: null,
      selectedPaths: [...e.selectedPaths],
    });
  }

  /** The run view's title menu: the folder, its master and every track. */
  openTitleMenu(event: MouseEvent): void {
    event.preventDefault();
    const folder = this.browsingRunPath();
    if (!folder) return;
    const tracks = this.browsingPlayerTracks();
    const masterPath = tracks.find((t) => t.isMaster)?.path ?? null;
    this.playerCtxMenu.set({
      ...trackMenuPosition({ x: event.clientX, y: event.clientY }, windowSize(), masterPath !== null),
      trackPath: folder,
      trackName: 'Stems Folder',
      isMaster: false,
      masterPath,
      selectedPaths: tracks.length > 0 ? tracks.map((t) => t.path) : [folder],
    });
  }

  closeMenu(): void {
    if (this.playerCtxMenu()) this.playerCtxMenu.set(null);
  }

  async choose(choice: TrackMenuChoice): Promise<void> {
    const menu = this.playerCtxMenu();
    this.closeMenu();
    if (!menu) return;
    const paths = choice === 'master' ? [menu.masterPath ?? ''] : choice === 'selected' ? menu.selectedPaths : [menu.trackPath];
    try {
      await this.commands.reveal(paths);
    } catch (e) {
      const what = choice === 'master' ? 'reveal master' : 'reveal';
      console.error(`[Tessel] Failed to ${what} in File Manager:`, errorText(e));
      // The application's text names the folder, so the user can open it by hand.
      this.snack.open(errorText(e), 'Dismiss', REVEAL_FAILED_NOTICE_MS);
    }
  }

  // ---- drag-out --------------------------------------------------------------

  private dragIcon(): Promise<string> {
    const kept = this.dragIconPath();
    if (kept !== null) return Promise.resolve(kept);
    this.dragIconFetch ??= this.commands.dragIconPath().then(
      (path) => {
        this.dragIconPath.set(path);
        return path;
      },
      (e: unknown) => {
        this.dragIconFetch = null;
        throw e;
      },
    );
    return this.dragIconFetch;
  }

  async dragTracks(e: TrackDragStartEvent): Promise<void> {
    try {
      await this.commands.startDrag(e.paths, await this.dragIcon());
    } catch (err) {
      console.warn('[Tessel] Native drag unavailable:', errorText(err));
    }
  }

  /** A primary-button press on a run row arms a drag of the whole run; moving more than 5 pixels starts it. */
  onRunMouseDown(run: StemsRun, event: MouseEvent): void {
    this.dragging = false;
    if (event.button !== 0 || !run.absolutePath) return;
    this.disarm();
    this.armedRun = { run, x: event.clientX, y: event.clientY };
    const move = (e: MouseEvent) => {
      const armed = this.armedRun;
      if (!armed || !pastDragThreshold(e.clientX - armed.x, e.clientY - armed.y)) return;
      this.disarm();
      this.dragging = true;
      void this.dragRunFiles(armed.run);
    };
    const up = () => this.disarm();
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
    this.stopArm = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
  }

  private disarm(): void {
    this.armedRun = null;
    this.stopArm?.();
    this.stopArm = null;
  }

  /** Drags every audio file of a run folder, its master copy first. */
  async dragRunFiles(run: StemsRun): Promise<void> {
    const folder = run.absolutePath;
    if (!folder) return;
    try {
      const entries = await this.commands.listDirectory(folder);
      const paths = entries.filter((e) => !e.isDir && isAudioFile(e.name)).map((e) => e.path);
      const master = await this.findMaster(folder, run.relativePath);
      if (master) paths.unshift(master.path);
      if (paths.length === 0) return;
      await this.commands.startDrag(paths, await this.dragIcon());
    } catch (e) {
      console.warn('[Tessel] Run drag failed:', errorText(e));
    }
  }
}

function windowSize(): { width: number; height: number } {
  return { width: window.innerWidth, height: window.innerHeight };
}
