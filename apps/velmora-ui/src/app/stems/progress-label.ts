/** A stage in display form: "chunk_3_of_10" reads "Chunk 3 Of 10". */
export function stageDisplay(stage: string): string {
  return stage
    .replaceAll('_', ' ')
    .split(' ')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

const STAGE_LABELS: Readonly<Record<string, string>> = {
  loading_model: 'Loading model...',
  resampling_input: 'Preparing audio...',
  loading_audio: 'Preparing audio...',
  separating: 'Extracting stems...',
  resampling_stems: 'Finalizing...',
  saving_stems: 'Saving stems...',
  complete: 'Complete',
  engine_selected: 'Preparing...',
};

/** The line under the progress bar: the stage itself for developers, a plain label for everyone else. */
export function progressLabel(stage: string, devMode: boolean): string {
  if (devMode) return stage;
  if (stage.startsWith('chunk_') || stage.startsWith('Chunk ')) return 'Extracting stems...';
  const key = stage.toLowerCase().replace(/ +/g, '_');
  return STAGE_LABELS[key] ?? (stage || 'Processing...');
}

/** Milliseconds as whole seconds: "2m 5s" from one minute on, else "41s". */
export function formatDuration(ms: number): string {
  const total = Math.round(ms / 1000);
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return minutes >= 1 ? `${minutes}m ${seconds}s` : `${seconds}s`;
}
