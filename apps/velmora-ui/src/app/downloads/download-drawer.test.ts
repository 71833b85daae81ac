import { ComponentFixture, TestBed } from '@angular/core/testing';

import { textParts } from '../../testing/dom-text';
import { FakeBridge, flushPromises, rejectWith } from '../../testing/fake-bridge';
import { VelDownloadDrawer } from './download-drawer';
import { DOWNLOAD_PROGRESS_EVENT } from './download-entries';

const MIB = 1024 * 1024;

function progress(taskId: string, state: string, modelName = '', extra: Record<string, unknown> = {}) {
  return { taskId, modelName, downloadedBytes: 10 * MIB, totalBytes: 40 * MIB, speedBps: 2 * MIB, status: { state }, ...extra };
}

describe('VelDownloadDrawer', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    bridge = new FakeBridge({ get_quib_download_tasks: () => [] }).install();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.useRealTimers();
  });

  async function create(): Promise<ComponentFixture<VelDownloadDrawer>> {
    const fixture = TestBed.createComponent(VelDownloadDrawer);
    fixture.detectChanges();
    await flushPromises(20);
    fixture.detectChanges();
    return fixture;
  }

  function emit(fixture: ComponentFixture<unknown>, payload: unknown) {
    bridge.emit(DOWNLOAD_PROGRESS_EVENT, payload);
    fixture.detectChanges();
  }

  function shown(fixture: ComponentFixture<unknown>) {
    const el = fixture.nativeElement as HTMLElement;
    const header = el.querySelector('.header');
    return {
      header: header ? textParts(header) : null,
      entries: [...el.querySelectorAll('.entry')].map((li) => textParts(li).join(' | ')),
    };
  }

  it.each([
    {
      name: 'an unknown task adds an entry; an empty name keeps the first',
      events: [progress('t1', 'active', 'quib-tessel-lite'), progress('t1', 'active', '', { downloadedBytes: 20 * MIB })],
      header: ['Downloading 1 model', '▼'],
      entries: ['Tessel Lite | 20 / 40 MB · 2.0 MB/s'],
    },
    {
      name: 'no name ever: the task id',
      events: [progress('t9', 'queued')],
      header: ['Downloading 1 model', '▼'],
      entries: ['t9 | Queued'],
    },
    {
      name: 'one active and one failed: active first',
      events: [progress('f', 'failed', 'quib-tessel', { status: { state: 'failed', error: 'HTTP 500' } }), progress('a', 'active', 'htdemucs')],
      header: ['Downloading 1 model', '▼'],
      entries: ['htdemucs | 10 / 40 MB · 2.0 MB/s', 'Tessel Core | Failed: HTTP 500'],
    },
    {
      name: 'two busy downloads',
      events: [progress('q', 'queued', 'b'), progress('a', 'active', 'a', { totalBytes: null })],
      header: ['Downloading 2 models', '▼'],
      entries: ['a | 10 / ? MB · 2.0 MB/s', 'b | Queued'],
    },
    {
      name: 'the last download completes',
      events: [progress('a', 'active', 'quib-tessel'), progress('a', 'completed', 'quib-tessel')],
      header: ['✓', 'Downloads complete', '▼'],
      entries: ['Tessel Core | Complete'],
    },
  ])('$name', async ({ events, header, entries }) => {
    const fixture = await create();
    for (const e of events) emit(fixture, e);
    const view = shown(fixture);
    expect(view.header).toEqual(header);
    expect(view.entries).toEqual(entries);
  });

  it('hides 8 seconds after the last download ends, unless a new one starts', async () => {
    const fixture = await create();
    emit(fixture, progress('a', 'active', 'quib-tessel'));
    emit(fixture, progress('a', 'completed', 'quib-tessel'));
    await vi.advanceTimersByTimeAsync(7000);
    emit(fixture, progress('b', 'active', 'quib-tessel-lite'));
    await vi.advanceTimersByTimeAsync(10_000);
    fixture.detectChanges();
    expect(shown(fixture).entries.length).toBe(2);
    emit(fixture, progress('b', 'completed', 'quib-tessel-lite'));
    await vi.advanceTimersByTimeAsync(7999);
    fixture.detectChanges();
    expect(shown(fixture).entries.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    fixture.detectChanges();
    expect(shown(fixture)).toEqual({ header: null, entries: [] });
  });

  it('lists running and failed tasks at creation; ended ones are left out; failed ones stay', async () => {
    bridge.commands['get_quib_download_tasks'] = () => [
      { id: 'x', status: { state: 'completed' }, downloadedBytes: 1, totalBytes: 1, speedBps: 0, metadata: {} },
      { id: 'y', status: { state: 'failed', error: 'disk full' }, downloadedBytes: 1, totalBytes: 9, speedBps: 0, metadata: { model_name: 'quib-tessel' } },
    ];
    const fixture = await create();
    expect(shown(fixture).entries).toEqual(['Tessel Core | Failed: disk full']);
    await vi.advanceTimersByTimeAsync(60_000);
    fixture.detectChanges();
    expect(shown(fixture).entries).toEqual(['Tessel Core | Failed: disk full']);
  });

  it('subscribes before listing; an event that came in between is not replaced by the listing', async () => {
    bridge.commands['get_quib_download_tasks'] = () => {
      // The download ends while the listing is on its way; the list still says "active".
      bridge.emit(DOWNLOAD_PROGRESS_EVENT, progress('t1', 'completed', 'quib-tessel'));
      return [{ id: 't1', status: { state: 'active' }, downloadedBytes: 5, totalBytes: 10, speedBps: 1, metadata: { model_name: 'quib-tessel' } }];
    };
    const fixture = await create();
    expect(bridge.commandNames()).toEqual(['get_quib_download_tasks']);
    expect(shown(fixture).entries).toEqual(['Tessel Core | Complete']);
    await vi.advanceTimersByTimeAsync(8000);
    fixture.detectChanges();
    expect(shown(fixture).entries).toEqual([]);
  });

  it('collapses and expands from its header', async () => {
    const fixture = await create();
    emit(fixture, progress('a', 'active', 'x'));
    (fixture.nativeElement as HTMLElement).querySelector<HTMLButtonElement>('.header')!.click();
    fixture.detectChanges();
    expect(shown(fixture)).toEqual({ header: ['Downloading 1 model', '▲'], entries: [] });
  });

  it('a failed listing adds nothing; destroying drops the subscription and the timer', async () => {
    bridge.commands['get_quib_download_tasks'] = rejectWith('boom');
    const fixture = await create();
    expect(shown(fixture).entries).toEqual([]);
    emit(fixture, progress('a', 'completed', 'x'));
    expect(bridge.listenerCount(DOWNLOAD_PROGRESS_EVENT)).toBe(1);
    expect(vi.getTimerCount()).toBe(1);
    fixture.destroy();
    expect(bridge.listenerCount(DOWNLOAD_PROGRESS_EVENT)).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
