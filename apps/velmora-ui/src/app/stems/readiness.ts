import { ModelWarmup, TierInfo } from './tiers';

/**
 * Whether the tool may take a file for this tier and runtime: under the
 * runtime that brings its own model at once, else when the tier's model
 * warm-up has reached a status its row counts as ready.
 */
export function isActionReady(tier: TierInfo, runtime: string, model: ModelWarmup): boolean {
  return runtime === tier.ownModelRuntime || tier.readyStatuses.includes(model.status);
}

const DOWNLOADING = 'Downloading model...';
export const WAITING_FOR_WARMUP = 'Preparing model...';
export const WARMUP_FAILED = 'The model could not be prepared.';

/** The line under the warm-up spinner; never empty, a spinner alone tells the user nothing. */
export function warmupMessage(tier: TierInfo, model: ModelWarmup): string {
  if (tier.messageStatuses.includes(model.status)) return model.message || DOWNLOADING;
  return WAITING_FOR_WARMUP;
}

/**
 * What went wrong when the tier's model warm-up failed (shown with a Retry in
 * place of the spinner); null while it has not failed.
 */
export function warmupFailure(model: ModelWarmup): string | null {
  if (model.status !== 'failed') return null;
  return model.message || WARMUP_FAILED;
}
