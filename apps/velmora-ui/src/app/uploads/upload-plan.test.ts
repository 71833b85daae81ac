import { PART_SIZE, SINGLE_UPLOAD_LIMIT, batches, isMultipart, partCount, partRange, percent, quoteEtag, rate } from './upload-plan';
import { expiryText, formatDialogBytes, formatPanelBytes, formatTimeLeft, shortName } from './upload-format';

const MiB = 1024 * 1024;

describe('the part plan', () => {
  it.each([
    { size: 0, multipart: false, parts: 0, last: null },
    { size: 1, multipart: false, parts: 1, last: [0, 1] },
    { size: 3 * MiB, multipart: false, parts: 1, last: [0, 3 * MiB] },
    { size: SINGLE_UPLOAD_LIMIT, multipart: false, parts: 10, last: [90 * MiB, 100 * MiB] },
    { size: SINGLE_UPLOAD_LIMIT + 1, multipart: true, parts: 11, last: [100 * MiB, 100 * MiB + 1] },
    { size: 105 * MiB, multipart: true, parts: 11, last: [100 * MiB, 105 * MiB] },
    { size: 120 * MiB, multipart: true, parts: 12, last: [110 * MiB, 120 * MiB] },
  ])('$size bytes', ({ size, multipart, parts, last }) => {
    expect(isMultipart(size)).toBe(multipart);
    expect(partCount(size)).toBe(parts);
    expect(parts === 0 ? null : partRange(parts, size)).toEqual(last);
  });

  it('parts go in batches of four consecutive numbers; each part starts where the one before ended', () => {
    expect(batches([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])).toEqual([[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11]]);
    expect(batches([5, 6, 9])).toEqual([[5, 6, 9]]);
    expect(partRange(2, 105 * MiB)).toEqual([PART_SIZE, 2 * PART_SIZE]);
  });
});

describe('quoteEtag', () => {
  it.each([
    ['abc', '"abc"'],
    ['"abc"', '"abc"'],
    ['"abc', '"abc"'],
    ['abc"', '"abc"'],
    ['W/"abc"', '"W/"abc"'],
    ['', '""'],
    ['"', '""'],
  ])('%j → %j', (etag, quoted) => {
    expect(quoteEtag(etag)).toBe(quoted);
  });
});

describe('progress, speed and time left', () => {
  it.each([
    { done: 0, total: 10, percent: 0 },
    { done: 1, total: 3, percent: 33 },
    { done: 2, total: 3, percent: 67 },
    { done: 11, total: 11, percent: 100 },
    { done: 0, total: 0, percent: 0 },
  ])('$done of $total → $percent %', (row) => {
    expect(percent(row.done, row.total)).toBe(row.percent);
  });

  it.each([
    { name: 'no time has passed', done: 100, left: 900, ms: 0, speed: 0, remaining: undefined },
    { name: 'nothing sent yet', done: 0, left: 900, ms: 2000, speed: 0, remaining: undefined },
    { name: 'half way', done: 1000, left: 1000, ms: 2000, speed: 500, remaining: 2 },
    { name: 'done', done: 1000, left: 0, ms: 500, speed: 2000, remaining: 0 },
  ])('$name', ({ done, left, ms, speed, remaining }) => {
    expect(rate(done, left, 10_000, 10_000 + ms)).toEqual({ uploadSpeed: speed, estimatedTimeRemaining: remaining });
  });
});

describe('upload panel and dialog formatters', () => {
  it.each([
    { bytes: 0, panel: '0 B', dialog: '0 Bytes' },
    { bytes: 512, panel: '512.0 B', dialog: '512 Bytes' },
    { bytes: 1536, panel: '1.5 KB', dialog: '1.5 KB' },
    { bytes: 3 * MiB, panel: '3.0 MB', dialog: '3 MB' },
    { bytes: 105 * MiB + 123_456, panel: '105.1 MB', dialog: '105.12 MB' },
    { bytes: 5 * 1024 ** 5, panel: '5120.0 TB', dialog: '5120 TB' },
  ])('$bytes bytes', ({ bytes, panel, dialog }) => {
    expect([formatPanelBytes(bytes), formatDialogBytes(bytes)]).toEqual([panel, dialog]);
  });

  it.each([
    [0, '0s'],
    [59.4, '59s'],
    [60, '1m'],
    [3599, '60m'],
    [3600, '1h'],
    [5 * 3600 + 1900, '6h'],
  ])('%f seconds left → %j', (seconds, text) => {
    expect(formatTimeLeft(seconds)).toBe(text);
  });

  it.each([
    ['short.wav', 'short.wav'],
    ['exactly-thirty-characters.wav', 'exactly-thirty-characters.wav'],
    ['a-very-long-voice-note-name-from-today.webm', 'a-very-long-voice-note....webm'],
    ['no-extension-but-a-very-long-name-indeed', 'no-extension-but-a-very-lon...'],
  ])('%j → %j', (name, short) => {
    expect(shortName(name)).toBe(short);
  });

  it.each([
    { name: 'past', ms: -1, text: 'expired' },
    { name: 'two days and three hours', ms: (51 * 3600 + 5) * 1000, text: 'in 2d 3h' },
    { name: 'exactly a day', ms: 24 * 3600 * 1000, text: 'in 1d 0h' },
    { name: 'five hours', ms: 5 * 3600 * 1000 + 1, text: 'in 5h' },
    { name: 'under an hour', ms: 59 * 60 * 1000, text: 'soon' },
  ])('expiry: $name', ({ ms, text }) => {
    const now = new Date('2026-03-05T12:00:00Z');
    expect(expiryText(new Date(now.getTime() + ms), now)).toBe(text);
  });
});
