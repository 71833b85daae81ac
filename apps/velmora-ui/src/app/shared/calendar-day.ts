const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * A calendar day as the API sends and takes it ("2026-03-05"), read as that
 * day in the local time zone. `new Date("2026-03-05")` would read it as UTC
 * midnight, which west of Greenwich is the evening before. Null for anything
 * that is not a real day.
 */
export function parseCalendarDay(text: string | null | undefined): Date | null {
  const match = DAY.exec(text ?? '');
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return null;
  return date;
}

/** The local calendar day of `date` as year-month-day, never through UTC. */
export function calendarDay(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** True for a year-month-day text that names a real day. */
export function isCalendarDay(text: string | null | undefined): boolean {
  return parseCalendarDay(text) !== null;
}

/**
 * A date for the cloud screens: a day-only text is read as the local day,
 * anything else (an ISO-8601 date-time) as the moment it names.
 */
export function readDate(value: string | Date | null | undefined): Date | null {
  if (value === null || value === undefined || value === '') return null;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  const day = parseCalendarDay(value);
  if (day) return day;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

/**
 * A short date in US English: month and day, with the year only when it is
 * not the current year ("Mar 5", "Mar 5, 2025"); empty when there is no date.
 */
export function formatShortDate(value: string | Date | null | undefined, now: Date = new Date()): string {
  const date = readDate(value);
  if (!date) return '';
  const withYear = date.getFullYear() !== now.getFullYear();
  return date.toLocaleDateString('en-US', { month: 'short', day: 'numeric', ...(withYear ? { year: 'numeric' } : {}) });
}

/** Month, day and year ("Mar 5, 2026"); empty when there is no date. */
export function formatFullDate(value: string | Date | null | undefined): string {
  const date = readDate(value);
  return date ? date.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' }) : '';
}
