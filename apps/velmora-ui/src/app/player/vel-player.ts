import { NgTemplateOutlet } from '@angular/common';
import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  ElementRef,
  OnInit,
  computed,
  inject,
  input,
  output,
  signal,
  viewChild,
  viewChildren,
} from '@angular/core';

import { APP_ENVIRONMENT } from '../app-environment';
import { errorText } from '../bridge/error-text';
import { ExternalLinks } from '../shared/external-links';
import { PixelIcon } from '../shared/icon';
import { formatMinutes } from '../shared/time-format';
import { LoadedTracks, PlayerBackend } from './player-backend';
import {
  Selection,
  clickSelection,
  knobRotation,
  knobValue,
  pastDragThreshold,
  seekFraction,
  sidebarWidth,
} from './player-controls';
import { capitalizeWords, formatBitDepth, formatChannels, formatClock, formatSampleRate } from './player-format';
import { PlayerOwnership } from './player-ownership';
import { PlayerTrackInput } from './player-track';
import { MinMax, drawRuler, drawWaveform, withAlpha } from './waveform';

export const POLL_MS = 50;
export const DRAW_DELAY_MS = 50;

export interface TrackState {
  readonly info: PlayerTrackInput;
  readonly waveform: readonly MinMax[];
  readonly volume: number;
  readonly muted: boolean;
  readonly soloed: boolean;
  readonly selected: boolean;
}

export interface TrackContextMenuEvent {
  readonly event: MouseEvent;
  readonly trackIndex: number;
  readonly track: PlayerTrackInput;
  readonly selectedPaths: readonly string[];
}

export interface TrackDragStartEvent {
  readonly paths: readonly string[];
  readonly tracks: readonly PlayerTrackInput[];
}

/** The master and an instrumental mix start muted: they repeat what the stems play. */
export function startsMuted(track: PlayerTrackInput): boolean {
  return track.isMaster || track.stemType === 'instrumental';
}

/** Whether a row is dimmed: muted with no solo anywhere, or left out by another track's solo. */
export function isSilenced(track: Pick<TrackState, 'muted' | 'soloed'>, anySoloed: boolean): boolean {
  return anySoloed ? !track.soloed : track.muted;
}

function trackState(info: PlayerTrackInput, waveform: readonly MinMax[]): TrackState {
  return { info, waveform, volume: 1, muted: startsMuted(info), soloed: false, selected: false };
}

/** The notice above the files when nothing can be played; the reason is the application's text. */
export function unavailableText(reason: string): string {
  return `Playback unavailable: ${reason}`;
}

/** The last part of a path, as the file list shows it. */
export function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1) || path;
}

type KnobTarget = number | 'master';

interface PointerGesture {
  readonly move: (e: MouseEvent) => void;
  readonly up: (e: MouseEvent) => void;
}

/**
 * A compact multi-track view of one run's stems. The audio is loaded, mixed
 * and played by the application; this component sends the commands and polls
 * the status. Create a new one to show other tracks.
 */
@Component({
  selector: 'vel-player',
  imports: [PixelIcon, NgTemplateOutlet],
  templateUrl: './vel-player.html',
  styleUrl: './vel-player.css',
  host: {
    '(document:keydown)': 'onKey($event)',
    '(click)': 'onPlayerClick($event)',
  },
  changeDetection: ChangeDetectionStrategy.OnPush,
})
export class VelPlayer implements OnInit {
  readonly tracks = input.required<readonly PlayerTrackInput[]>();
  readonly backend = input.required<PlayerBackend>();
  readonly showWatermark = input(true);
  readonly trackContextMenu = output<TrackContextMenuEvent>();
  readonly trackDragStart = output<TrackDragStartEvent>();

  private readonly ownership = inject(PlayerOwnership);
  private readonly links = inject(ExternalLinks);
  private readonly productUrl = inject(APP_ENVIRONMENT).productUrl;
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly destroyRef = inject(DestroyRef);

  protected readonly waveArea = viewChild<ElementRef<HTMLElement>>('waveArea');
  protected readonly ruler = viewChild<ElementRef<HTMLCanvasElement>>('ruler');
  protected readonly waveCanvases = viewChildren<ElementRef<HTMLCanvasElement>>('wave');

  readonly loading = signal(true);
  readonly loadError = signal<string | null>(null);
  readonly playing = signal(false);
  readonly currentTime = signal(0);
  readonly duration = signal(0);
  readonly sampleRate = signal(44100);
  readonly bitsPerSample = signal(16);
  readonly channels = signal(2);
  readonly masterVolume = signal(1);
  readonly sidebarWidth = signal(200);
  readonly peaks = signal<readonly (readonly [number, number])[]>([]);
  readonly trackChannels = signal<readonly number[]>([]);
  readonly trackStates = signal<readonly TrackState[]>([]);

  readonly isOwner = computed(() => this.ownership.owner() === this);
  readonly anySoloed = computed(() => this.trackStates().some((t) => t.soloed));
  readonly progressPercent = computed(() => {
    const duration = this.duration();
    return duration > 0 ? Math.min(100, (this.currentTime() / duration) * 100) : 0;
  });
  /** Levels shown: the application's player reports the owner's tracks only. */
  protected readonly shownPeaks = computed(() => (this.isOwner() ? this.peaks() : []));
  protected readonly shownPlaying = computed(() => this.isOwner() && this.playing());
  protected readonly masterPercent = computed(() => Math.round(this.masterVolume() * 100));
  protected readonly horizontalMeters = computed(() => this.sidebarWidth() > 280);

  protected readonly formatClock = formatClock;
  protected readonly formatMinutes = formatMinutes;
  protected readonly formatSampleRate = formatSampleRate;
  protected readonly formatBitDepth = formatBitDepth;
  protected readonly formatChannels = formatChannels;
  protected readonly capitalizeWords = capitalizeWords;
  protected readonly knobRotation = knobRotation;
  protected readonly withAlpha = withAlpha;
  protected readonly isSilenced = isSilenced;
  protected readonly unavailableText = unavailableText;
  protected readonly fileName = fileName;
  protected readonly Math = Math;

  private anchor: number | null = null;
  private rememberedSolo: readonly boolean[] | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private drawTimer: ReturnType<typeof setTimeout> | null = null;
  private pollOutstanding = false;
  private resizeObserver: ResizeObserver | null = null;
  private gesture: PointerGesture | null = null;
  private armedDrag: { index: number; x: number; y: number } | null = null;
  private destroyed = false;
  private readonly unloadHook = () => {
    if (this.isOwner()) void this.backend().stop().catch(() => undefined);
  };

  ngOnInit(): void {
    this.destroyRef.onDestroy(() => this.teardown());
    void this.load();
  }

  // ---- loading -------------------------------------------------------------

  private async load(): Promise<void> {
    const inputs = this.tracks();
    if (inputs.length === 0) {
      this.loading.set(false);
      return;
    }
    this.ownership.claim(this);
    let reply: LoadedTracks;
    try {
      reply = await this.backend().loadTracks(inputs.map((t) => t.path));
    } catch (e) {
      console.error('[VelPlayer] Failed to load tracks:', errorText(e));
      this.ownership.release(this);
      // The files stay reachable (menu, drag-out) without playback.
      this.trackStates.set(inputs.map((info) => trackState(info, [])));
      this.loadError.set(errorText(e));
      this.loading.set(false);
      return;
    }
    if (this.destroyed) return;
    this.applyLoaded(reply);
    this.trackStates.set(inputs.map((info, i) => trackState(info, reply.waveforms?.[i]?.minMax ?? [])));
    await this.sendStartMutes();
    if (this.destroyed) return;
    this.loading.set(false);
    this.drawTimer = setTimeout(() => this.startDrawing(), DRAW_DELAY_MS);
    window.addEventListener('beforeunload', this.unloadHook);
    this.pollTimer = setInterval(() => this.poll(), POLL_MS);
  }

  private applyLoaded(reply: LoadedTracks): void {
    this.duration.set(reply.durationSecs ?? 0);
    this.sampleRate.set(reply.sampleRate ?? 44100);
    this.bitsPerSample.set(reply.bitsPerSample ?? 16);
    this.channels.set(reply.channels ?? 2);
    this.trackChannels.set(reply.trackChannels ?? []);
  }

  /** The tracks that start muted are muted in the application too, in order, before the player is usable. */
  private async sendStartMutes(): Promise<void> {
    const states = this.trackStates();
    for (let i = 0; i < states.length; i++) {
      if (!states[i].muted || !this.isOwner()) continue;
      await this.command(() => this.backend().setMute(i, true), 'mute');
    }
  }

  /**
   * Another player loaded after this one: load these tracks again and send
   * this view's mix, so that Play plays what this player shows.
   */
  private async reclaim(): Promise<boolean> {
    this.ownership.claim(this);
    try {
      this.applyLoaded(await this.backend().loadTracks(this.trackStates().map((t) => t.info.path)));
    } catch (e) {
      console.error('[VelPlayer] Failed to load tracks:', errorText(e));
      this.ownership.release(this);
      this.loadError.set(errorText(e));
      return false;
    }
    const states = this.trackStates();
    for (let i = 0; i < states.length; i++) {
      if (states[i].muted) await this.command(() => this.backend().setMute(i, true), 'mute');
      if (states[i].soloed) await this.command(() => this.backend().setSolo(i, true), 'solo');
      if (states[i].volume !== 1) await this.command(() => this.backend().setVolume(i, states[i].volume), 'volume');
    }
    if (this.masterVolume() !== 1) await this.backend().setMasterVolume(this.masterVolume()).catch(() => undefined);
    if (this.currentTime() > 0) await this.command(() => this.backend().seek(this.currentTime()), 'seek');
    return true;
  }

  private async command(send: () => Promise<void>, what: string): Promise<void> {
    try {
      await send();
    } catch (e) {
      console.warn(`[VelPlayer] ${what} failed:`, errorText(e));
    }
  }

  // ---- polling -------------------------------------------------------------

  /** One status poll; a tick is skipped while the previous poll is still out. */
  private poll(): void {
    if (this.pollOutstanding || !this.isOwner()) return;
    this.pollOutstanding = true;
    this.backend()
      .status()
      .then(
        (status) => {
          if (this.destroyed || !this.isOwner()) return;
          this.currentTime.set(status.currentTime);
          this.playing.set(status.playing);
          this.peaks.set(status.peaks ?? []);
        },
        () => undefined,
      )
      .finally(() => (this.pollOutstanding = false));
  }

  // ---- transport -----------------------------------------------------------

  async togglePlay(): Promise<void> {
    if (!this.isOwner()) {
      if (!(await this.reclaim())) return;
      this.playing.set(true);
      await this.command(() => this.backend().play(), 'play');
      return;
    }
    if (this.playing()) {
      this.playing.set(false);
      await this.command(() => this.backend().pause(), 'pause');
    } else {
      this.playing.set(true);
      await this.command(() => this.backend().play(), 'play');
    }
  }

  async stop(): Promise<void> {
    if (this.isOwner()) {
      await this.command(() => this.backend().pause(), 'pause');
      await this.command(() => this.backend().seek(0), 'seek');
    }
    this.playing.set(false);
    this.currentTime.set(0);
  }

  async skipToStart(): Promise<void> {
    if (this.isOwner()) await this.command(() => this.backend().seek(0), 'seek');
    this.currentTime.set(0);
  }

  /** A click on the seek bar or the waveform area seeks to that share of the duration. */
  protected seekAt(event: MouseEvent, element: HTMLElement): void {
    const box = element.getBoundingClientRect();
    const seconds = seekFraction(event.clientX, box.left, box.width) * this.duration();
    if (this.isOwner()) void this.command(() => this.backend().seek(seconds), 'seek');
    else this.currentTime.set(seconds);
  }

  onKey(event: KeyboardEvent): void {
    if (event.code !== 'Space' && event.key !== ' ') return;
    if (this.loading() || this.loadError() || !this.isOwner()) return;
    const target = event.target as HTMLElement | null;
    if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable)) return;
    event.preventDefault();
    void this.togglePlay();
  }

  // ---- mixing --------------------------------------------------------------

  private updateTrack(index: number, change: Partial<TrackState>): void {
    this.trackStates.update((list) => list.map((t, i) => (i === index ? { ...t, ...change } : t)));
  }

  protected toggleMute(index: number, event: Event): void {
    event.stopPropagation();
    const muted = !this.trackStates()[index].muted;
    this.updateTrack(index, { muted });
    if (this.isOwner()) void this.command(() => this.backend().setMute(index, muted), 'mute');
  }

  protected toggleSolo(index: number, event: Event): void {
    event.stopPropagation();
    const soloed = !this.trackStates()[index].soloed;
    this.updateTrack(index, { soloed });
    if (this.isOwner()) void this.command(() => this.backend().setSolo(index, soloed), 'solo');
  }

  /** The master "S": clears every solo and remembers them; pressed again, brings them back. */
  async recallSolo(): Promise<void> {
    const states = this.trackStates();
    if (states.some((t) => t.soloed)) {
      this.rememberedSolo = states.map((t) => t.soloed);
      this.trackStates.set(states.map((t) => ({ ...t, soloed: false })));
      if (!this.isOwner()) return;
      for (let i = 0; i < states.length; i++) {
        if (states[i].soloed) await this.command(() => this.backend().setSolo(i, false), 'solo');
      }
      return;
    }
    const remembered = this.rememberedSolo;
    if (!remembered || !remembered.some((s) => s)) return;
    this.trackStates.set(states.map((t, i) => ({ ...t, soloed: remembered[i] ?? false })));
    if (!this.isOwner()) return;
    for (let i = 0; i < states.length; i++) {
      if (remembered[i]) await this.command(() => this.backend().setSolo(i, true), 'solo');
    }
  }

  /** Pressing a knob and moving the pointer up or down sets its value, 150 pixels for the whole range. */
  protected pressKnob(target: KnobTarget, event: MouseEvent): void {
    event.stopPropagation();
    event.preventDefault();
    const start = target === 'master' ? this.masterVolume() : this.trackStates()[target].volume;
    const startY = event.clientY;
    this.beginGesture({
      move: (e) => this.setKnob(target, knobValue(start, startY, e.clientY)),
      up: () => this.endGesture(),
    });
  }

  private setKnob(target: KnobTarget, value: number): void {
    if (target === 'master') {
      this.masterVolume.set(value);
      if (this.isOwner()) void this.backend().setMasterVolume(value).catch(() => undefined);
      return;
    }
    this.updateTrack(target, { volume: value });
    if (this.isOwner()) void this.command(() => this.backend().setVolume(target, value), 'volume');
  }

  protected pressResizeHandle(event: MouseEvent): void {
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const startWidth = this.sidebarWidth();
    const playerWidth = this.host.nativeElement.getBoundingClientRect().width || null;
    this.beginGesture({
      move: (e) => this.sidebarWidth.set(sidebarWidth(startWidth, e.clientX - startX, playerWidth)),
      up: () => {
        this.endGesture();
        this.drawAll();
      },
    });
  }

  private beginGesture(gesture: PointerGesture): void {
    this.endGesture();
    this.gesture = gesture;
    window.addEventListener('mousemove', gesture.move);
    window.addEventListener('mouseup', gesture.up);
  }

  private endGesture(): void {
    if (!this.gesture) return;
    window.removeEventListener('mousemove', this.gesture.move);
    window.removeEventListener('mouseup', this.gesture.up);
    this.gesture = null;
  }

  // ---- selection, context menu, drag-out -----------------------------------

  protected clickRow(index: number, event: MouseEvent): void {
    const current: Selection = { selected: this.trackStates().map((t) => t.selected), anchor: this.anchor };
    const next = clickSelection(current, index, { shift: event.shiftKey, toggle: event.metaKey || event.ctrlKey });
    this.anchor = next.anchor;
    this.trackStates.update((list) => list.map((t, i) => ({ ...t, selected: next.selected[i] })));
  }

  onPlayerClick(event: MouseEvent): void {
    const target = event.target as Element | null;
    if (target?.closest('.track-row, .wave-row')) return;
    if (this.trackStates().some((t) => t.selected)) {
      this.trackStates.update((list) => list.map((t) => ({ ...t, selected: false })));
    }
  }

  /** Makes `index` the only selected track unless it is selected already; gives the selected indexes. */
  private selectionIncluding(index: number): number[] {
    if (!this.trackStates()[index].selected) {
      this.anchor = index;
      this.trackStates.update((list) => list.map((t, i) => ({ ...t, selected: i === index })));
    }
    return this.trackStates().flatMap((t, i) => (t.selected ? [i] : []));
  }

  protected openContextMenu(index: number, event: MouseEvent): void {
    event.preventDefault();
    const selected = this.selectionIncluding(index);
    const states = this.trackStates();
    const paths = selected.length > 0 ? selected.map((i) => states[i].info.path) : [states[index].info.path];
    this.trackContextMenu.emit({ event, trackIndex: index, track: states[index].info, selectedPaths: paths });
  }

  protected pressRow(index: number, event: MouseEvent): void {
    if (event.button !== 0) return;
    this.armedDrag = { index, x: event.clientX, y: event.clientY };
    const move = (e: MouseEvent) => {
      const armed = this.armedDrag;
      if (!armed || !pastDragThreshold(e.clientX - armed.x, e.clientY - armed.y)) return;
      this.armedDrag = null;
      this.endGesture();
      const states = this.trackStates();
      const selected = this.selectionIncluding(armed.index);
      const tracks = selected.length > 0 ? selected.map((i) => this.trackStates()[i].info) : [states[armed.index].info];
      this.trackDragStart.emit({ paths: tracks.map((t) => t.path), tracks });
    };
    this.beginGesture({
      move,
      up: () => {
        this.armedDrag = null;
        this.endGesture();
      },
    });
  }

  /** A track shows its right level when it has more than one channel (two when unknown). */
  protected hasRightMeter(index: number): boolean {
    return (this.trackChannels().at(index) ?? 2) > 1;
  }

  protected stopControl(event: Event): void {
    event.stopPropagation();
  }

  // ---- drawing -------------------------------------------------------------

  private startDrawing(): void {
    this.drawTimer = null;
    if (this.destroyed) return;
    this.drawAll();
    const area = this.waveArea()?.nativeElement;
    if (area && typeof ResizeObserver !== 'undefined') {
      this.resizeObserver = new ResizeObserver(() => this.drawAll());
      this.resizeObserver.observe(area);
    }
  }

  private drawAll(): void {
    const ratio = window.devicePixelRatio || 1;
    const states = this.trackStates();
    this.waveCanvases().forEach((canvas, i) => {
      const state = states[i];
      if (state) drawWaveform(canvas.nativeElement, state.waveform, state.info.color, ratio);
    });
    const ruler = this.ruler()?.nativeElement;
    if (ruler) drawRuler(ruler, this.duration(), ratio);
  }

  protected openProductPage(event: Event): void {
    event.preventDefault();
    void this.links.open(`${this.productUrl}/tools/velplayer`);
  }

  protected get playerPageUrl(): string {
    return `${this.productUrl}/tools/velplayer`;
  }

  private teardown(): void {
    this.destroyed = true;
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    if (this.drawTimer !== null) clearTimeout(this.drawTimer);
    this.resizeObserver?.disconnect();
    this.endGesture();
    window.removeEventListener('beforeunload', this.unloadHook);
    // Only the player that owns playback stops the application's player.
    if (this.ownership.release(this)) void this.backend().stop().catch(() => undefined);
  }
}
