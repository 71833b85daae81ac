import { calendarDay, formatFullDate, formatShortDate, isCalendarDay, parseCalendarDay } from './calendar-day';

describe('calendar days', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0);

  it.each([
    { value: '2026-03-05', short: 'Mar 5', full: 'Mar 5, 2026' },
    { value: '2025-12-31', short: 'Dec 31, 2025', full: 'Dec 31, 2025' },
    { value: new Date(2026, 0, 1, 0, 0, 0).toISOString(), short: 'Jan 1', full: 'Jan 1, 2026' },
    { value: null, short: '', full: '' },
    { value: '', short: '', full: '' },
    { value: 'not a date', short: '', full: '' },
  ])('$value reads $short / $full', ({ value, short, full }) => {
    expect(formatShortDate(value, now)).toBe(short);
    expect(formatFullDate(value)).toBe(full);
  });

  it.each([
    ['2026-03-05', true],
    ['2026-02-30', false],
    ['2026-3-5', false],
    ['05/03/2026', false],
    ['', false],
  ])('%j is a day: %s', (text, valid) => {
    expect(isCalendarDay(text)).toBe(valid);
  });

  it('a picked day is sent as that day, read and written in local time', () => {
    const day = parseCalendarDay('2026-03-05')!;
    expect([day.getFullYear(), day.getMonth(), day.getDate(), day.getHours()]).toEqual([2026, 2, 5, 0]);
    expect(calendarDay(day)).toBe('2026-03-05');
    expect(calendarDay(new Date(2026, 2, 5, 23, 59))).toBe('2026-03-05');
  });
});
