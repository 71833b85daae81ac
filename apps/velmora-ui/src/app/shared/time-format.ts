/** A time as "m:ss" (whole seconds; negative times read 0:00). */
export function formatMinutes(seconds: number): string {
  const whole = Math.floor(Math.max(0, seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}
