import { formatDuration, progressLabel, stageDisplay } from './progress-label';

describe('progress labels', () => {
  // Stages as the progress events carry them, after the screen's display form.
  it.each([
    { event: 'loading_model', off: 'Loading model...', on: 'Loading Model' },
    { event: 'loading_audio', off: 'Preparing audio...', on: 'Loading Audio' },
    { event: 'resampling_input', off: 'Preparing audio...', on: 'Resampling Input' },
    { event: 'separating', off: 'Extracting stems...', on: 'Separating' },
    { event: 'chunk_7_of_12', off: 'Extracting stems...', on: 'Chunk 7 Of 12' },
    { event: 'resampling_stems', off: 'Finalizing...', on: 'Resampling Stems' },
    { event: 'saving_stems', off: 'Saving stems...', on: 'Saving Stems' },
    { event: 'complete', off: 'Complete', on: 'Complete' },
    { event: 'engine_selected', off: 'Preparing...', on: 'Engine Selected' },
    { event: 'Separating', off: 'Extracting stems...', on: 'Separating' },
    { event: 'warming_cache', off: 'Warming Cache', on: 'Warming Cache' },
    { event: '', off: 'Processing...', on: '' },
  ])('$event reads "$off", and "$on" in developer mode', ({ event, off, on }) => {
    const shown = stageDisplay(event);
    expect(shown).toBe(on);
    expect(progressLabel(shown, false)).toBe(off);
    expect(progressLabel(shown, true)).toBe(on);
  });

  it('"Complete", set by the screen when a run ends, stays "Complete"', () => {
    expect(progressLabel('Complete', false)).toBe('Complete');
  });

  it.each([
    { ms: 0, text: '0s' },
    { ms: 41_250, text: '41s' },
    { ms: 59_499, text: '59s' },
    { ms: 59_500, text: '1m 0s' },
    { ms: 119_600, text: '2m 0s' },
    { ms: 125_000, text: '2m 5s' },
  ])('$ms ms reads $text', ({ ms, text }) => {
    expect(formatDuration(ms)).toBe(text);
  });
});
