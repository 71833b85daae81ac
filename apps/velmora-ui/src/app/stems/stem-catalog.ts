/** The fixed choices of the stem tool: developer options, stem icons and colours, audio files (the tiers are in tiers.ts). */

export const MODEL_SOURCES: readonly { readonly id: string; readonly hint: string }[] = [
  { id: 'auto', hint: 'Auto: uses .quib if available, falls back to legacy.' },
  { id: 'quib', hint: 'Force .quib format (encrypted model).' },
  { id: 'legacy', hint: 'Force legacy .ckpt (raw checkpoint).' },
];

export function modelSourceHint(source: string): string {
  return MODEL_SOURCES.find((s) => s.id === source)?.hint ?? '';
}

export const PRECISIONS: readonly string[] = ['auto', 'fp16', 'fp32'];

export interface NumberChoice {
  readonly value: number;
  readonly label: string;
}

export const CHUNK_SIZES: readonly NumberChoice[] = [
  { value: 176400, label: '176,400 (~4s)' },
  { value: 294400, label: '294,400 (~6.7s)' },
  { value: 441000, label: '441,000 (~10s)' },
  { value: 588800, label: '588,800 (~13s) ★' },
  { value: 882000, label: '882,000 (~20s)' },
  { value: 1323000, label: '1,323,000 (~30s)' },
];

export const OVERLAPS: readonly NumberChoice[] = [
  { value: 1, label: '1 (none)' },
  { value: 2, label: '2 (50%) ★' },
  { value: 3, label: '3 (66%)' },
  { value: 4, label: '4 (75%)' },
  { value: 6, label: '6 (83%)' },
  { value: 8, label: '8 (87.5%)' },
];

const STEM_ICONS: Readonly<Record<string, string>> = {
  vocals: 'mic',
  instrumental: 'piano',
  drums: 'volume_up',
  bass: 'graphic_eq',
  guitar: 'music_note',
  piano: 'piano',
  other: 'tune',
};

export function stemIcon(stem: string): string {
  return STEM_ICONS[stem] ?? 'music_note';
}

export const MASTER_COLOR = '#60a5fa';
export const OTHER_STEM_COLOR = '#a3a3a3';

const STEM_COLORS: Readonly<Record<string, string>> = {
  master: MASTER_COLOR,
  vocals: '#c084fc',
  drums: '#f97316',
  bass: '#ef4444',
  guitar: '#22c55e',
  piano: '#06b6d4',
  instrumental: '#818cf8',
  other: OTHER_STEM_COLOR,
};

export function stemColor(stemType: string): string {
  return STEM_COLORS[stemType] ?? OTHER_STEM_COLOR;
}

/** Audio files the tool accepts, in the order the unsupported-format text lists them. */
export const AUDIO_EXTENSIONS: readonly string[] = ['wav', 'mp3', 'flac', 'ogg', 'm4a', 'aac', 'aiff'];

/** The text a cancelled run fails with; the screen never shows it. */
export const CANCEL_MARKER = '__TESSEL_CANCELLED__';
