import { DownloadEntry, DownloadTaskRecord, detailText, entryFromRecord, headerText, modelDisplayName, orderEntries, progressPercent, speedText } from './download-entries';

const MIB = 1024 * 1024;

function entry(taskId: string, state: string, extra: Partial<DownloadEntry> = {}): DownloadEntry {
  return { taskId, modelName: taskId, downloadedBytes: 0, totalBytes: null, speedBps: 0, status: { state }, ...extra };
}

describe('download entries', () => {
  it.each([
    { name: 'unknown total', e: entry('a', 'active', { downloadedBytes: 52_428_800, totalBytes: null, speedBps: 2_097_152 }), detail: '50 / ? MB · 2.0 MB/s', bar: null },
    { name: 'zero total', e: entry('a', 'active', { downloadedBytes: 0, totalBytes: 0, speedBps: 0 }), detail: '0 / ? MB · 0 KB/s', bar: null },
    { name: 'known total', e: entry('a', 'active', { downloadedBytes: 25 * MIB, totalBytes: 100 * MIB, speedBps: 1_048_576 }), detail: '25 / 100 MB · 1024 KB/s', bar: 25 },
    { name: 'more than the total', e: entry('a', 'active', { downloadedBytes: 120 * MIB, totalBytes: 100 * MIB, speedBps: 1_048_577 }), detail: '120 / 100 MB · 1.0 MB/s', bar: 100 },
    { name: 'queued', e: entry('a', 'queued'), detail: ' Queued ', bar: null },
    { name: 'completed', e: entry('a', 'completed', { totalBytes: 10 }), detail: ' Complete ', bar: null },
    { name: 'failed with an error', e: { ...entry('a', 'failed'), status: { state: 'failed', error: 'HTTP 403' } }, detail: ' Failed: HTTP 403', bar: null },
    { name: 'failed without one', e: entry('a', 'failed'), detail: ' Failed', bar: null },
    { name: 'cancelled', e: entry('a', 'cancelled'), detail: ' Cancelled ', bar: null },
    { name: 'paused', e: entry('a', 'paused'), detail: ' paused ', bar: null },
  ])('$name', ({ e, detail, bar }) => {
    expect(detailText(e)).toBe(detail);
    expect(progressPercent(e)).toBe(bar);
  });

  it.each([
    [1_048_576, '1024 KB/s'],
    [1_048_577, '1.0 MB/s'],
    [2_097_152, '2.0 MB/s'],
    [512, '1 KB/s'],
    [0, '0 KB/s'],
  ])('speedText(%j) is %j', (bps, text) => {
    expect(speedText(bps)).toBe(text);
  });

  it.each([
    ['quib-tessel-lite', 'Tessel Lite'],
    ['quib-tessel-lite-proteus', 'Tessel Lite'],
    ['quib-tessel', 'Tessel Core'],
    ['quib-tessel-proteus', 'Tessel Core'],
    ['htdemucs', 'htdemucs'],
  ])('modelDisplayName(%j) is %j', (name, shown) => {
    expect(modelDisplayName(name)).toBe(shown);
  });

  it.each([
    { name: 'one active, one failed', states: ['failed', 'active'], header: ' Downloading 1 model ', order: ['active', 'failed'] },
    { name: 'two busy', states: ['queued', 'active', 'completed'], header: ' Downloading 2 models ', order: ['active', 'queued', 'completed'] },
    { name: 'all ended', states: ['cancelled', 'completed', 'failed'], header: ' Downloads complete ', order: ['completed', 'failed', 'cancelled'] },
    { name: 'unknown states last, in arrival order', states: ['weird', 'paused', 'odd'], header: ' Downloads complete ', order: ['paused', 'weird', 'odd'] },
  ])('header and order: $name', ({ states, header, order }) => {
    const entries = states.map((s, i) => entry(`t${i}`, s));
    expect(headerText(entries)).toBe(header);
    expect(orderEntries(entries).map((e) => e.status.state)).toEqual(order);
  });

  it.each([
    { name: 'active with a model name', record: { id: 't1', status: { state: 'active' }, metadata: { model_name: 'quib-tessel' } }, taskId: 't1', modelName: 'quib-tessel' },
    { name: 'failed without metadata', record: { id: 't2', status: { state: 'failed', error: 'x' }, metadata: {} }, taskId: 't2', modelName: 't2' },
    { name: 'completed', record: { id: 't3', status: { state: 'completed' } }, taskId: null, modelName: null },
    { name: 'cancelled', record: { id: 't4', status: { state: 'cancelled' } }, taskId: null, modelName: null },
    { name: 'no status', record: { id: 't5', status: null }, taskId: null, modelName: null },
  ])('listed record: $name', ({ record, taskId, modelName }) => {
    const e = entryFromRecord({ downloadedBytes: 1, totalBytes: 2, speedBps: 3, ...record } as DownloadTaskRecord);
    expect(e?.taskId ?? null).toBe(taskId);
    expect(e?.modelName ?? null).toBe(modelName);
    if (e) expect([e.downloadedBytes, e.totalBytes, e.speedBps, e.status]).toEqual([1, 2, 3, record.status]);
  });
});
