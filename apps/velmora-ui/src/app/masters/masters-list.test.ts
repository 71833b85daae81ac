import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { RouterTestingHarness } from '@angular/router/testing';

import { CloudApi, buttonNamed, clickButton, labelOf, ok, openRoute, setUpCloudScreen, settleRoute, shownToasts, signInToWorkspace, tearDownCloudScreen } from '../../testing/cloud-api';
import { FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { CoverArtThumbnailComponent } from '../cover-art/cover-art-thumbnail';
import { MastersListComponent } from './masters-list';

@Component({ imports: [CoverArtThumbnailComponent], template: '<pixel-cover-art-thumbnail [fileId]="id()" size="small" fallbackIcon="album" />' })
class CoverHost {
  readonly id = signal<string | null>('f1');
}

const EDITOR = [
  ['read', 'Master'],
  ['create', 'Master'],
  ['delete', 'Master'],
] as const;

describe('masters list', () => {
  let api: CloudApi;

  beforeEach(() => {
    quietConsole();
    api = new CloudApi({
      'GET /velmora/masters': (c) =>
        ok({ data: [{ id: 'm1', title: c.query['album'] ? `In ${c.query['album']}` : 'Song', status: 'draft', createdAt: '2026-01-02T00:00:00Z' }], total: 1 }),
      'GET /velmora/masters/browse/artists': () => ok({ data: [{ label: 'Ada', count: 2 }, { label: null, count: 1 }] }),
      'GET /velmora/masters/browse/albums': () => ok({ data: [{ label: 'First', count: 1 }] }),
      'POST /velmora/masters': () => ok({ id: 'm9', title: 'New' }),
      'DELETE /velmora/masters/m1': () => ok(null),
      'POST /velmora/files/f1/presign-view': () => ok({ url: 'data:image/gif;base64,broken' }),
    });
    setUpCloudScreen(api, [{ path: 'masters', component: MastersListComponent }], { 'plugin:dialog|message': () => true });
  });
  afterEach(tearDownCloudScreen);

  const open = (grants: readonly (readonly [string, string])[] = EDITOR) => openRoute(api, '/masters', grants);
  const settle = settleRoute;
  const root = (h: RouterTestingHarness) => h.routeNativeElement as HTMLElement;
  const click = clickButton;
  const toasts = shownToasts;

  it('artists → albums → masters, and the crumbs go back', async () => {
    const h = await open();
    await click(h, 'By Artist');
    expect([...root(h).querySelectorAll('.rows li')].map((li) => labelOf(li))).toEqual(['Ada 2 masters', 'Unknown Artist 1 master']);
    await click(h, 'Ada 2 masters');
    await click(h, 'First 1 master');
    expect([labelOf(root(h).querySelector('.crumbs')!), labelOf(root(h).querySelector('.rows')!)]).toEqual(['Artists Ada First', 'In First']);
    expect(api.of('GET /velmora/masters').at(-1)!.query).toEqual({ workspaceId: 'w1', artist: 'Ada', album: 'First', limit: '100', orderBy: 'title', orderDir: 'asc' });
    expect(api.of('GET /velmora/masters/browse/albums').map((c) => c.query)).toEqual([{ workspaceId: 'w1', artist: 'Ada', limit: '100' }]);
    await click(h, 'Artists');
    expect(root(h).querySelector<HTMLInputElement>('.filters input')!.placeholder).toBe('Search artists...');
  });

  it('delete moves to the trash and reloads; a failed command (status 0) toasts', async () => {
    const h = await open();
    root(h).querySelector<HTMLButtonElement>('[aria-label="Delete Song"]')!.click();
    await settle(h);
    expect([api.of('DELETE /velmora/masters/m1').length, toasts(), api.of('GET /velmora/masters').length]).toEqual([1, ['success: Master deleted'], 2]);
    const bridge = window.__VELMORA__ as FakeBridge;
    const handler = bridge.commands['api_request']!;
    bridge.commands['api_request'] = (args) => (String(args['method']) === 'DELETE' ? rejectWith('network down')(args) : handler(args));
    root(h).querySelector<HTMLButtonElement>('[aria-label="Delete Song"]')!.click();
    await settle(h);
    expect(toasts()).toEqual(['success: Master deleted', 'error: Failed to delete master']);
  });

  it('a read-only user has no New Master and no delete', async () => {
    const h = await open([['read', 'Master']]);
    expect([buttonNamed(root(h), 'New Master'), root(h).querySelector('[aria-label="Delete Song"]')]).toEqual([undefined, null]);
  });

  it('a cover whose image fails shows the fallback icon; no file id shows it at once', async () => {
    await signInToWorkspace(api, EDITOR);
    const fixture = TestBed.createComponent(CoverHost);
    await settle(fixture);
    const el = fixture.nativeElement as HTMLElement;
    const img = el.querySelector('img')!;
    expect(img.getAttribute('alt')).toBe('Cover Art');
    img.dispatchEvent(new Event('error'));
    await settle(fixture);
    expect([el.querySelector('img'), el.querySelector('pixel-icon')!.textContent!.trim()]).toEqual([null, 'album']);
    fixture.componentInstance.id.set(null);
    await settle(fixture);
    expect([el.querySelector('img'), api.of('POST /velmora/files/f1/presign-view').length]).toEqual([null, 1]);
  });
});
