import { pageCount, pageToStepBackTo } from '../shared/latest-request';
import { deletedAgo, extensionBadge, fileType, previewKind, statusBadge } from './file-format';
import { nextSort, sortArrow } from '../shared/sort-order';
import { isWebAddress } from './file-preview-modal';

describe('file type table (first match wins)', () => {
  it.each([
    ['audio/mpeg', 'music-notes', '#8B5CF6', 'Audio'],
    ['video/mp4', 'film-strip', '#EF4444', 'Video'],
    ['image/png', 'image', '#3B82F6', 'Image'],
    ['application/pdf', 'file-pdf', '#DC2626', 'PDF'],
    ['application/zip', 'file-zip', '#F59E0B', 'Archive'],
    ['application/x-archive', 'file-zip', '#F59E0B', 'Archive'],
    ['text/plain', 'file-text', '#10B981', 'Text'],
    ['application/json', 'file-text', '#10B981', 'Text'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'file-xls', '#22C55E', 'Spreadsheet'],
    ['application/vnd.ms-excel', 'file-xls', '#22C55E', 'Spreadsheet'],
    ['application/vnd.openxmlformats-officedocument.presentationml.presentation', 'file-ppt', '#F97316', 'Presentation'],
    ['application/msword', 'file-doc', '#2563EB', 'Document'],
    ['application/vnd.oasis.opendocument.text', 'file-text', '#10B981', 'Text'],
    ['application/octet-stream', 'file', '#6B7280', 'File'],
    [null, 'file', '#6B7280', 'File'],
  ])('%s', (mime, icon, color, label) => {
    expect(fileType(mime)).toEqual({ icon, color, label });
  });
});

describe('upload status badge', () => {
  it.each([
    ['completed', 'success', 'Completed'],
    ['pending', 'warning', 'Pending'],
    ['uploading', 'info', 'Uploading'],
    ['interrupted', 'warning', 'Interrupted'],
    ['failed', 'error', 'Failed'],
    ['aborted', 'error', 'Aborted'],
    ['quarantined', 'info', 'quarantined'],
  ])('%s', (status, tone, label) => {
    expect(statusBadge(status)).toEqual({ tone, label });
  });
});

describe('deleted … ago, in whole days', () => {
  const now = new Date('2026-03-31T12:00:00Z');
  it.each([
    [null, 'Unknown'],
    ['not a date', 'Unknown'],
    ['2026-03-31T01:00:00Z', 'Today'],
    ['2026-03-30T11:00:00Z', 'Yesterday'],
    ['2026-03-25T11:00:00Z', '6 days ago'],
    ['2026-03-24T11:00:00Z', '1 weeks ago'],
    ['2026-03-02T11:00:00Z', '4 weeks ago'],
    ['2026-03-01T11:00:00Z', '1 months ago'],
    ['2025-12-01T11:00:00Z', '4 months ago'],
  ])('%s → %s', (deletedAt, text) => {
    expect(deletedAgo(deletedAt, now)).toBe(text);
  });
});

describe('preview', () => {
  it.each([
    ['image/webp', 'image'],
    ['video/webm', 'video'],
    ['audio/mp4', 'audio'],
    ['application/pdf', 'pdf'],
    ['text/html', 'frame'],
    ['application/json', 'frame'],
    ['application/xml', 'frame'],
    ['application/javascript', 'frame'],
    ['application/pdf+x', 'none'],
    ['application/zip', 'none'],
    [null, 'none'],
  ])('%s → %s', (mime, kind) => {
    expect(previewKind(mime)).toBe(kind);
  });

  it.each([
    ['song.final.wav', 'WAV'],
    ['README', null],
    ['trailing.', null],
    ['.env', 'ENV'],
  ])('extension of %j → %j', (name, ext) => {
    expect(extensionBadge(name)).toBe(ext);
  });

  it.each([
    ['https://storage.example/o/1?sig=x', true],
    ['http://127.0.0.1:9000/o/1', true],
    ['javascript:alert(1)', false],
    ['data:text/html,<script>1</script>', false],
    ['not an address', false],
  ])('frame address %j → %j', (url, framed) => {
    expect(isWebAddress(url)).toBe(framed);
  });
});

describe('sorting and paging', () => {
  it.each([
    { current: { orderBy: 'createdAt', orderDir: 'desc' }, field: 'createdAt', next: { orderBy: 'createdAt', orderDir: 'asc' }, arrow: '↑' },
    { current: { orderBy: 'createdAt', orderDir: 'asc' }, field: 'createdAt', next: { orderBy: 'createdAt', orderDir: 'desc' }, arrow: '↓' },
    { current: { orderBy: 'createdAt', orderDir: 'asc' }, field: 'name', next: { orderBy: 'name', orderDir: 'desc' }, arrow: '↓' },
  ] as const)('$current.orderBy $current.orderDir, choose $field', ({ current, field, next, arrow }) => {
    expect(nextSort(current, field)).toEqual(next);
    expect([sortArrow(next, field), sortArrow(next, 'size')]).toEqual([arrow, '']);
  });

  it.each([
    { page: 1, rows: 0, total: 5, back: null },
    { page: 3, rows: 0, total: 0, back: null },
    { page: 3, rows: 4, total: 44, back: null },
    { page: 3, rows: 0, total: 40, back: 2 },
    { page: 5, rows: 0, total: 21, back: 2 },
  ])('page $page with $rows rows of $total → $back', ({ page, rows, total, back }) => {
    expect(pageToStepBackTo(page, rows, total)).toBe(back);
  });

  it.each([
    [0, 1],
    [20, 1],
    [21, 2],
    [45, 3],
  ])('%i records → %i pages', (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });
});
