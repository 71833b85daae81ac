import { formatMinutes } from '../shared/time-format';

/** One [min, max] pair of a waveform bin. */
export type MinMax = readonly [number, number];

/** One filled one-pixel column of a drawn waveform. */
export interface WaveColumn {
  readonly x: number;
  readonly y: number;
  readonly height: number;
}

/**
 * The columns of a waveform row `width` pixels wide and `height` high: for
 * every pixel x the bin floor(x × bins / width), drawn from its max down to
 * its min at 90 % of the half height, at least one pixel high.
 */
export function waveformColumns(bins: readonly MinMax[], width: number, height: number): WaveColumn[] {
  const half = height / 2;
  const columns: WaveColumn[] = [];
  for (let x = 0; x < width; x++) {
    const k = Math.floor((x * bins.length) / width);
    if (k >= bins.length) break;
    const [min, max] = bins[k];
    const top = half - max * half * 0.9;
    const bottom = half - min * half * 0.9;
    columns.push({ x, y: top, height: Math.max(1, bottom - top) });
  }
  return columns;
}

/** Seconds between ruler ticks for a duration. */
export function tickSpacing(duration: number): number {
  if (duration > 120) return 10;
  if (duration > 60) return 5;
  if (duration > 30) return 2;
  return 1;
}

export interface RulerTick {
  readonly seconds: number;
  readonly x: number;
  /** "m:ss" from one minute on, else the seconds alone. */
  readonly label: string;
}

/** The ticks of the time ruler over `width` pixels; none for a duration of 0. */
export function rulerTicks(duration: number, width: number): RulerTick[] {
  if (!(duration > 0)) return [];
  const step = tickSpacing(duration);
  const ticks: RulerTick[] = [];
  for (let s = 0; s <= duration; s += step) {
    ticks.push({ seconds: s, x: (s / duration) * width, label: s >= 60 ? formatMinutes(s) : String(s) });
  }
  return ticks;
}

/** Sizes a canvas to its box at the screen's pixel ratio and clears it; null where nothing can be drawn. */
function prepare(canvas: HTMLCanvasElement, ratio: number): { g: CanvasRenderingContext2D; width: number; height: number } | null {
  const width = Math.floor(canvas.clientWidth);
  const height = Math.floor(canvas.clientHeight);
  canvas.width = Math.max(1, Math.floor(width * ratio));
  canvas.height = Math.max(1, Math.floor(height * ratio));
  const g = canvas.getContext('2d');
  if (!g) return null;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  return { g, width, height };
}

/** Draws one track's waveform on a canvas as wide as its row, at the screen's pixel ratio. */
export function drawWaveform(canvas: HTMLCanvasElement, bins: readonly MinMax[], color: string, ratio: number): void {
  const surface = prepare(canvas, ratio);
  if (!surface) return;
  const { g, width, height } = surface;
  g.fillStyle = 'rgba(255, 255, 255, 0.04)';
  g.fillRect(0, Math.floor(height / 2), width, 1);
  g.fillStyle = withAlpha(color, 0.7);
  for (const c of waveformColumns(bins, width, height)) g.fillRect(c.x, c.y, 1, c.height);
}

/** Draws the time ruler: a faint background, ticks at the bottom and their labels above. */
export function drawRuler(canvas: HTMLCanvasElement, duration: number, ratio: number): void {
  const surface = prepare(canvas, ratio);
  if (!surface) return;
  const { g, width, height } = surface;
  g.fillStyle = 'rgba(255, 255, 255, 0.04)';
  g.fillRect(0, 0, width, height);
  g.font = '9px monospace';
  g.textAlign = 'center';
  for (const tick of rulerTicks(duration, width)) {
    g.fillStyle = 'rgba(255, 255, 255, 0.15)';
    g.fillRect(tick.x, height - 6, 1, 6);
    g.fillStyle = 'rgba(255, 255, 255, 0.3)';
    g.fillText(tick.label, tick.x, height - 9);
  }
}

/** "#rrggbb" with an opacity, as an rgba() colour. */
export function withAlpha(color: string, alpha: number): string {
  const hex = /^#([0-9a-f]{6})$/i.exec(color)?.[1] ?? 'a3a3a3';
  const n = parseInt(hex, 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}
