import { ComponentFixture, TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';

import { ApiReply, fakeApi, ok, provideTunnelledHttp } from '../../testing/fake-api';
import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { visibleText } from '../../testing/dom-text';
import { quietConsole } from '../../testing/quiet-console';
import { ContextService } from '../workspace/context-service';
import { QuotaRefresh } from './quota-refresh';
import { StorageDrive } from './storage-drives';
import { StorageQuotaWidget } from './storage-quota-widget';

const GIB = 1024 ** 3;
const DRIVES: StorageDrive[] = [
  { id: 'a', label: 'Archive', path: '/mnt/archive/Velmora', isDefault: false, color: '#ab47bc' },
  { id: 'b', label: 'Studio', path: '/home/u/Documents/Velmora', isDefault: true, color: '#42a5f5', totalBytes: 100 * GIB, freeBytes: 25 * GIB },
  { id: 'c', label: 'Scratch', path: '/tmp/Velmora', isDefault: false },
];

describe('StorageQuotaWidget', () => {
  let bridge: FakeBridge;
  let quota: () => ApiReply;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    quota = () => ok({ usedBytes: 3 * GIB, quotaBytes: 4 * GIB, usedPercentage: 75, fileCount: 12 });
    bridge = new FakeBridge({ api_request: fakeApi({ 'GET /velmora/files/quota': () => quota() }) }).install();
    TestBed.configureTestingModule({ providers: [provideRouter([]), ...provideTunnelledHttp()] });
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function create(inputs: { hasFilesAccess: boolean; collapsed?: boolean; drives?: StorageDrive[] }) {
    const fixture = TestBed.createComponent(StorageQuotaWidget);
    fixture.componentRef.setInput('hasFilesAccess', inputs.hasFilesAccess);
    fixture.componentRef.setInput('collapsed', inputs.collapsed ?? false);
    fixture.componentRef.setInput('drives', inputs.drives ?? DRIVES);
    fixture.detectChanges();
    return fixture;
  }

  async function advance(ms: number, fixture?: ComponentFixture<StorageQuotaWidget>) {
    await vi.advanceTimersByTimeAsync(ms);
    await flushPromises(20);
    fixture?.detectChanges();
  }

  function text(fixture: ComponentFixture<unknown>): string {
    return visibleText(fixture.nativeElement);
  }

  const quotaReads = () => bridge.count('api_request');

  it('waits for the work-space context, then loads the quota and again every 30 minutes', async () => {
    const fixture = create({ hasFilesAccess: true });
    await advance(1000);
    expect(quotaReads()).toBe(0);
    TestBed.inject(ContextService).initialize(null);
    await advance(100, fixture);
    expect(quotaReads()).toBe(1);
    expect(text(fixture)).toContain('VelFS Cloud 3 GB / 4 GB');
    await advance(30 * 60 * 1000 - 200);
    expect(quotaReads()).toBe(1);
    await advance(200);
    expect(quotaReads()).toBe(2);
    expect(console.warn).not.toHaveBeenCalled();
  });

  it('loads anyway when the context is not ready after 5 seconds', async () => {
    create({ hasFilesAccess: true });
    await advance(4999);
    expect(quotaReads()).toBe(0);
    await advance(1);
    expect(quotaReads()).toBe(1);
    expect(console.warn).toHaveBeenCalledWith('[StorageQuotaWidget] Context not initialized after 5s, loading quota anyway');
  });

  it('never loads the quota when file access arrives after the start', async () => {
    const fixture = create({ hasFilesAccess: false });
    expect(text(fixture)).toContain('Cloud storage — coming soon');
    fixture.componentRef.setInput('hasFilesAccess', true);
    TestBed.inject(ContextService).initialize(null);
    await advance(31 * 60 * 1000, fixture);
    expect(quotaReads()).toBe(0);
    expect(text(fixture)).not.toContain('VelFS Cloud');
    expect(text(fixture)).not.toContain('coming soon');
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a refresh waits 2 seconds after the last request; a failed load keeps the old quota', async () => {
    TestBed.inject(ContextService).initialize(null);
    const fixture = create({ hasFilesAccess: true });
    await advance(0, fixture);
    expect(quotaReads()).toBe(1);
    const refresh = TestBed.inject(QuotaRefresh);
    quota = () => ({ status: 500, body: { message: 'down' } });
    refresh.request();
    await advance(1500);
    refresh.request();
    await advance(1999);
    expect(quotaReads()).toBe(1);
    await advance(1, fixture);
    expect(quotaReads()).toBe(2);
    expect(console.error).toHaveBeenCalledWith('Failed to load storage quota:', expect.any(String));
    expect(text(fixture)).toContain('VelFS Cloud 3 GB / 4 GB');
  });

  it.each([
    { name: 'before the first load', started: false },
    { name: 'after the first load, with a refresh pending', started: true },
  ])('leaves no timer behind when destroyed $name', async ({ started }) => {
    if (started) TestBed.inject(ContextService).initialize(null);
    const fixture = create({ hasFilesAccess: true });
    await advance(0);
    if (started) TestBed.inject(QuotaRefresh).request();
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    fixture.destroy();
    expect(vi.getTimerCount()).toBe(0);
    const reads = quotaReads();
    await advance(60 * 60 * 1000);
    expect(quotaReads()).toBe(reads);
  });

  it.each([
    { used: 69, color: 'var(--color-primary-500)' },
    { used: 70, color: 'var(--color-warning-500)' },
    { used: 89, color: 'var(--color-warning-500)' },
    { used: 90, color: 'var(--color-error-500)' },
    { used: 140, color: 'var(--color-error-500)' },
  ])('collapsed: the ring at $used % and its tooltip', async ({ used, color }) => {
    quota = () => ok({ usedBytes: 1536, quotaBytes: 2048, usedPercentage: used, fileCount: 2 });
    TestBed.inject(ContextService).initialize(null);
    const fixture = create({ hasFilesAccess: true, collapsed: true });
    await advance(0, fixture);
    const link = (fixture.nativeElement as HTMLElement).querySelector('a.ring')!;
    const ring = link.querySelector('circle.used')!;
    expect(ring.getAttribute('stroke')).toBe(color);
    expect(ring.getAttribute('data-percent')).toBe(String(Math.min(used, 100)));
    expect(link.getAttribute('title')!.split('\n')).toEqual([
      'Studio: 25 GB free of 100 GB',
      'VelFS: 1.5 KB / 2 KB',
      '3 drives total',
    ]);
  });

  it.each([
    { name: 'no drive, no access', drives: [], access: false, lines: ['Storage'] },
    { name: 'one drive without sizes', drives: [DRIVES[2]], access: false, lines: ['Scratch'] },
    { name: 'no default marked: the first drive', drives: [DRIVES[0], DRIVES[2]], access: false, lines: ['Archive', '2 drives total'] },
  ])('collapsed tooltip: $name', ({ drives, access, lines }) => {
    const fixture = create({ hasFilesAccess: access, collapsed: true, drives });
    expect((fixture.nativeElement as HTMLElement).querySelector('a.ring')!.getAttribute('title')!.split('\n')).toEqual(lines);
  });

  it('the pop-over lists every drive: sizes when known, else the path, then the cloud row', async () => {
    TestBed.inject(ContextService).initialize(null);
    const fixture = create({ hasFilesAccess: true });
    await advance(0, fixture);
    (fixture.nativeElement as HTMLElement).dispatchEvent(new MouseEvent('mouseenter'));
    fixture.detectChanges();
    const rows = [...(fixture.nativeElement as HTMLElement).querySelectorAll('.popover li')].map(visibleText);
    expect(rows).toEqual([
      'folder Archive /mnt/archive/Velmora',
      'folder_special Studio Default 25 GB free of 100 GB',
      'folder Scratch /tmp/Velmora',
      'VelFS Cloud 3 GB / 4 GB · 12 files',
    ]);
    (fixture.nativeElement as HTMLElement).dispatchEvent(new MouseEvent('mouseleave'));
    fixture.detectChanges();
    expect((fixture.nativeElement as HTMLElement).querySelector('.popover')).toBeNull();
  });
});
