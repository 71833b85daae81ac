import { WarmupStatus } from '../downloads/warmup-service';
import { Tier } from './stem-catalog';

/**
 * Whether the tool may take a file for this tier and runtime. Runtimes that
 * bring their own model (lite "alloy", core "uru") are always ready; the others
 * wait for their tier's model warm-up. Core with "proteus" waits like core
 * "auto": a Core status of "skipped" (no signed-in user when the warm-up ran)
 * counts as ready, since the run fetches the model itself.
 */
export function isActionReady(tier: Tier, runtime: string, lite: WarmupStatus, core: WarmupStatus): boolean {
  if (tier === 'lite') return runtime === 'alloy' || lite === 'ready';
  return runtime === 'uru' || core === 'ready' || core === 'skipped';
}

export interface WarmupView {
  readonly liteStatus: WarmupStatus;
  readonly liteMessage: string;
  readonly coreStatus: WarmupStatus;
  readonly coreMessage: string;
}

const DOWNLOADING = 'Downloading model...';
export const WAITING_FOR_WARMUP = 'Preparing model...';
export const WARMUP_FAILED = 'The model could not be prepared.';

/** The line under the warm-up spinner; never empty, a spinner alone tells the user nothing. */
export function warmupMessage(tier: Tier, w: WarmupView): string {
  if (tier === 'lite' && w.liteStatus !== 'ready') return w.liteMessage || DOWNLOADING;
  if (tier === 'core' && w.coreStatus === 'in_progress') return w.coreMessage || DOWNLOADING;
  return WAITING_FOR_WARMUP;
}

/**
 * What went wrong when the tier's model warm-up failed (shown with a Retry in
 * place of the spinner); null while it has not failed.
 */
export function warmupFailure(tier: Tier, w: WarmupView): string | null {
  const status = tier === 'lite' ? w.liteStatus : w.coreStatus;
  if (status !== 'failed') return null;
  return (tier === 'lite' ? w.liteMessage : w.coreMessage) || WARMUP_FAILED;
}
