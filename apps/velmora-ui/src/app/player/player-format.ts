function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

/** The info panel's clock: "mm:ss.cc". */
export function formatClock(seconds: number): string {
  const s = Math.max(0, seconds);
  const whole = Math.floor(s);
  const hundredths = Math.min(99, Math.floor((s - whole) * 100));
  return `${twoDigits(Math.floor(whole / 60))}:${twoDigits(whole % 60)}.${twoDigits(hundredths)}`;
}

/** "48 kHz" for whole kilohertz, else one decimal: "44.1 kHz". */
export function formatSampleRate(rate: number): string {
  return rate % 1000 === 0 ? `${rate / 1000} kHz` : `${(rate / 1000).toFixed(1)} kHz`;
}

export function formatBitDepth(bits: number): string {
  return `${bits}-bit`;
}

export function formatChannels(channels: number): string {
  return channels === 1 ? 'Mono' : 'Stereo';
}

/** A track name with the first letter of every word in upper case. */
export function capitalizeWords(name: string): string {
  return name.replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}
