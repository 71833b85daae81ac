import type { OvriAiWarmup, WarmupStatus } from '../downloads/warmup-service';

/**
 * The tiers of the stem tool, one row each with everything the interface
 * does differently for a tier: its names, the stems and the file format its
 * conversion writes, its engine runtimes, how its model's warm-up gates the
 * file button, and the engine of the drop road. Code reads the row; nothing
 * compares the tier's word.
 */

export type Tier = 'lite' | 'core';

/** An engine runtime of the developer options. */
export interface RuntimeOption {
  readonly id: string;
  readonly label: string;
  readonly icon: string | null;
  readonly hint: string;
}

/** A tier's model warm-up: its status and the application's latest message about it. */
export interface ModelWarmup {
  readonly status: WarmupStatus;
  readonly message: string;
}

export interface TierInfo {
  readonly id: Tier;
  readonly displayName: string;
  /** Offered without charge: its button carries the "Free" badge. */
  readonly free: boolean;
  readonly stems: readonly string[];
  /** What the tier's stem conversion writes, as the result line names it. */
  readonly formatLabel: string;
  readonly hint: string;
  /** Engine runtimes, in the order the buttons show them; the first one's hint stands for an id not offered. */
  readonly runtimes: readonly RuntimeOption[];
  /** The runtime that brings its own model: under it the file button never waits for the warm-up. */
  readonly ownModelRuntime: string;
  /** Warm-up statuses of the tier's model under which a run may start. */
  readonly readyStatuses: readonly WarmupStatus[];
  /** Warm-up statuses under which the line beneath the spinner shows the model's own message. */
  readonly messageStatuses: readonly WarmupStatus[];
  /** The engine the drop road passes to `local_marlwind_split`; null where the road takes none. */
  readonly dropEngine: string | null;
  /** The tier's model warm-up, as the warm-up service follows it. */
  readonly warmup: (service: OvriAiWarmup) => ModelWarmup;
}

export const TIERS: Readonly<Record<Tier, TierInfo>> = {
  lite: {
    id: 'lite',
    displayName: 'Tessel Lite',
    free: true,
    stems: ['vocals', 'instrumental'],
    formatLabel: '16-bit WAV',
    hint: '2-stem separation (vocals + instrumental). Lightweight. Free forever.',
    runtimes: [
      { id: 'auto', label: 'Auto', icon: null, hint: 'Default engine. ~52s per song.' },
      { id: 'proteus', label: 'Proteus', icon: 'hub', hint: 'Scripted inference engine.' },
      { id: 'alloy', label: 'Alloy (ONNX)', icon: 'memory', hint: 'Legacy ONNX runtime (experimental, slow).' },
    ],
    ownModelRuntime: 'alloy',
    readyStatuses: ['ready'],
    messageStatuses: ['pending', 'in_progress', 'failed', 'skipped'],
    dropEngine: 'mdx23c-vocals',
    warmup: (w) => ({ status: w.modelTesselLite(), message: w.modelTesselLiteMessage() }),
  },
  core: {
    id: 'core',
    displayName: 'Tessel Core',
    free: false,
    stems: ['vocals', 'drums', 'bass', 'guitar', 'piano', 'other', 'instrumental'],
    formatLabel: '24-bit WAV',
    hint: '6-stem separation (vocals, drums, bass, guitar, piano, other). Premium quality.',
    runtimes: [
      { id: 'auto', label: 'Auto', icon: null, hint: 'Best available engine for Core.' },
      { id: 'proteus', label: 'Proteus', icon: 'hub', hint: 'Scripted inference engine.' },
      { id: 'vavu', label: 'Vavu (vibranium)', icon: 'bolt', hint: 'Native engine on libtorch, running on the CPU.' },
      {
        id: 'uru',
        label: 'Vavu (Uru)',
        icon: 'memory',
        hint: 'Experimental native engine on the built-in tensor library, running on the CPU.',
      },
    ],
    ownModelRuntime: 'uru',
    // "skipped": no signed-in user when the warm-up ran; the run fetches the model itself.
    readyStatuses: ['ready', 'skipped'],
    messageStatuses: ['in_progress'],
    dropEngine: null,
    warmup: (w) => ({ status: w.modelTesselCore(), message: w.modelTesselCoreMessage() }),
  },
};

/** The tiers in the order their buttons show them. */
export const TIER_CHOICES: readonly TierInfo[] = [TIERS.lite, TIERS.core];

/** The hint of the chosen runtime, or of the tier's first runtime when the id is not offered. */
export function runtimeHint(tier: TierInfo, runtime: string): string {
  return (tier.runtimes.find((r) => r.id === runtime) ?? tier.runtimes[0]).hint;
}
