import { formatMinutes } from '../shared/time-format';
import { capitalizeWords, formatBitDepth, formatChannels, formatClock, formatSampleRate } from './player-format';
import { rulerTicks, tickSpacing, waveformColumns, withAlpha } from './waveform';

describe('player formats', () => {
  it.each([
    { seconds: 0, clock: '00:00.00', minutes: '0:00' },
    { seconds: 5.678, clock: '00:05.67', minutes: '0:05' },
    { seconds: 65.999, clock: '01:05.99', minutes: '1:05' },
    { seconds: 754.5, clock: '12:34.50', minutes: '12:34' },
  ])('$seconds s: clock $clock, total $minutes', ({ seconds, clock, minutes }) => {
    expect(formatClock(seconds)).toBe(clock);
    expect(formatMinutes(seconds)).toBe(minutes);
  });

  it.each([
    { rate: 48000, text: '48 kHz' },
    { rate: 44100, text: '44.1 kHz' },
    { rate: 96000, text: '96 kHz' },
    { rate: 22050, text: '22.1 kHz' },
  ])('$rate Hz reads $text', ({ rate, text }) => {
    expect(formatSampleRate(rate)).toBe(text);
  });

  it('bit depth, channels and names', () => {
    expect([formatBitDepth(24), formatChannels(1), formatChannels(2), formatChannels(6)]).toEqual(['24-bit', 'Mono', 'Stereo', 'Stereo']);
    expect(capitalizeWords('lead vocals  take two')).toBe('Lead Vocals  Take Two');
  });
});

describe('ruler and waveform', () => {
  it.each([
    { duration: 25, step: 1, count: 26, labels: ['0', '1', '2'], last: '25' },
    { duration: 45, step: 2, count: 23, labels: ['0', '2', '4'], last: '44' },
    { duration: 95, step: 5, count: 20, labels: ['0', '5', '10'], last: '1:35' },
    { duration: 130, step: 10, count: 14, labels: ['0', '10', '20'], last: '2:10' },
  ])('$duration s: a tick every $step s', ({ duration, step, count, labels, last }) => {
    const ticks = rulerTicks(duration, 1000);
    expect(tickSpacing(duration)).toBe(step);
    expect(ticks.length).toBe(count);
    expect(ticks.slice(0, 3).map((t) => t.label)).toEqual(labels);
    expect(ticks.at(-1)!.label).toBe(last);
    expect(ticks[1].x).toBeCloseTo((step / duration) * 1000, 9);
  });

  it('labels m:ss from one minute on', () => {
    const labels = rulerTicks(95, 950).map((t) => t.label);
    expect(labels.slice(11, 15)).toEqual(['55', '1:00', '1:05', '1:10']);
  });

  it('a duration of 0 has no ticks', () => {
    expect(rulerTicks(0, 500)).toEqual([]);
  });

  it('one column per pixel, the bin under it, from max down to min at 90 % of the half height', () => {
    const bins: [number, number][] = [
      [-1, 1],
      [0, 0],
      [-0.5, 0.25],
      [0.2, 0.2],
    ];
    const round = (c: { x: number; y: number; height: number }) => ({ x: c.x, y: +c.y.toFixed(6), height: +c.height.toFixed(6) });
    expect(waveformColumns(bins, 8, 64).map(round)).toEqual([
      { x: 0, y: 3.2, height: 57.6 },
      { x: 1, y: 3.2, height: 57.6 },
      { x: 2, y: 32, height: 1 },
      { x: 3, y: 32, height: 1 },
      { x: 4, y: 24.8, height: 21.6 },
      { x: 5, y: 24.8, height: 21.6 },
      { x: 6, y: 26.24, height: 1 },
      { x: 7, y: 26.24, height: 1 },
    ]);
    // More pixels than bins of a short list, fewer pixels than bins of a long one.
    expect(waveformColumns(bins, 3, 64).map((c) => c.x)).toEqual([0, 1, 2]);
    expect(waveformColumns(Array.from({ length: 2000 }, () => [0, 0] as [number, number]), 640, 64).length).toBe(640);
    expect(waveformColumns([], 100, 64)).toEqual([]);
  });

  it('colours with an opacity', () => {
    expect(withAlpha('#c084fc', 0.7)).toBe('rgba(192, 132, 252, 0.7)');
  });
});
