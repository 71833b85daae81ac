import { TestBed } from '@angular/core/testing';

import { FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { buildIdOf } from './build-info';
import { KernelService } from './kernel-service';

describe('buildIdOf', () => {
  it.each([
    { name: 'unknown commit', info: { commitShort: 'unknown', job: '24281999' }, expected: 'dev' },
    { name: 'empty commit', info: { commitShort: '' }, expected: 'dev' },
    { name: 'missing commit', info: {}, expected: 'dev' },
    { name: 'no info', info: null, expected: 'dev' },
    { name: 'job', info: { commitShort: 'ebaa1a0', job: '24281999', workflow: 'wf' }, expected: 'ebaa1a0-24281' },
    { name: 'workflow when no job', info: { commitShort: 'ebaa1a0', workflow: 'release' }, expected: 'ebaa1a0-relea' },
    { name: 'neither', info: { commitShort: 'ebaa1a0' }, expected: 'ebaa1a0-cf' },
  ])('$name', ({ info, expected }) => {
    expect(buildIdOf(info)).toBe(expected);
  });
});

describe('KernelService', () => {
  afterEach(() => {
    FakeBridge.uninstall();
    vi.unstubAllGlobals();
  });

  it('takes the version and build information from get_app_manifest', async () => {
    new FakeBridge({
      get_app_manifest: () => ({
        manifest: { version: '0.4.2' },
        buildInfo: { app: 'velmora', commitShort: 'ebaa1a0', job: '24281999' },
      }),
    }).install();
    const kernel = TestBed.inject(KernelService);
    await kernel.loaded;
    expect(kernel.isDesktop()).toBe(true);
    expect(kernel.version()).toBe('0.4.2');
    expect(kernel.buildId()).toBe('ebaa1a0-24281');
  });

  it('falls back to the bundled manifest and keeps the default build information', async () => {
    new FakeBridge({ get_app_manifest: rejectWith('Command get_app_manifest not found') }).install();
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      fetched.push(url);
      if (url === '/app.manifest.json') return new Response(JSON.stringify({ version: '9.9.9' }), { status: 200 });
      throw new TypeError('not found');
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    const kernel = TestBed.inject(KernelService);
    await kernel.loaded;
    expect(fetched.sort()).toEqual(['/app.manifest.json', '/build.info.json']);
    expect(kernel.version()).toBe('9.9.9');
    expect(kernel.buildId()).toBe('dev');
  });
});
