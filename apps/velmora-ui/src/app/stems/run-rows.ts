import { formatDuration } from './progress-label';
import { StemsRun } from './stem-commands';

/** "<artist> — <song>" of the runs list. */
export function runTitle(run: StemsRun): string {
  return `${run.artist ?? 'Unknown Artist'} — ${run.songName}`;
}

/** The title of an opened run. */
export function runViewTitle(run: StemsRun): string {
  return `${run.artist ?? 'Unknown'} — ${run.songName}`;
}

/** "<tier> · <n> stems", then the drive's label when the run has one. */
export function runTierLine(run: StemsRun): string {
  const line = `${run.tier} · ${run.stemCount} stems`;
  return run.driveLabel ? `${line} · ${run.driveLabel}` : line;
}

export function isOffline(run: StemsRun): boolean {
  return !run.absolutePath;
}

export function offlineTooltip(run: StemsRun): string {
  return `Drive offline — ${run.driveLabel ?? run.driveId}`;
}

export function offlineNotice(run: StemsRun): string {
  return `Drive offline — reconnect "${run.driveLabel || run.driveId || 'unknown drive'}" to access this run`;
}

/** The run's date: its folder name up to the first "--" (local time "YYYYMMDD_HHMM"). */
export function runDate(run: StemsRun): string {
  const cut = run.runFolder.indexOf('--');
  return cut >= 0 ? run.runFolder.slice(0, cut) : run.runFolder;
}

interface RunSettings {
  engine?: unknown;
  precision?: unknown;
  chunkSize?: unknown;
  numOverlap?: unknown;
  durationMs?: unknown;
}

function positive(value: unknown): value is number {
  return typeof value === 'number' && value > 0;
}

/** The developer line of a run's settings; empty when its metadata is not JSON. */
export function runSettingsLine(metadata: string | null | undefined): string {
  let settings: RunSettings;
  try {
    const parsed: unknown = JSON.parse(metadata ?? '');
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return '';
    settings = parsed as RunSettings;
  } catch {
    return '';
  }
  const parts: string[] = [];
  if (typeof settings.engine === 'string' && settings.engine && settings.engine !== 'auto') parts.push(settings.engine);
  if (typeof settings.precision === 'string' && settings.precision && settings.precision !== 'auto') {
    parts.push(settings.precision);
  }
  if (positive(settings.chunkSize)) parts.push(`chunk:${settings.chunkSize}`);
  if (positive(settings.numOverlap)) parts.push(`overlap:${settings.numOverlap}`);
  if (positive(settings.durationMs)) parts.push(formatDuration(settings.durationMs));
  return parts.join(' · ');
}
