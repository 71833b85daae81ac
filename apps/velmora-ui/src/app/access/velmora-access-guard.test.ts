import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { fakeApi, permissionsReply, provideTunnelledHttp } from '../../testing/fake-api';
import { quietConsole } from '../../testing/quiet-console';
import { testUser } from '../../testing/test-user';
import { routes } from '../app.routes';
import { AuthService } from '../auth/auth-service';
import { AuthState } from '../auth/auth-state';
import { DesktopAuthService } from '../auth/desktop-auth-service';
import { primaryNavigation } from '../layout/navigation';
import { ShelterService } from '../shelter/shelter-service';
import { PermissionsService, grants, grantsVelmoraAccess } from './permissions-service';

const USER = testUser();

const GUARDED = [
  '/files',
  '/files/trash',
  '/projects',
  '/projects/new',
  '/projects/p1',
  '/collections',
  '/collections/c1',
  '/masters',
  '/masters/m1',
];

type Pair = readonly [string, string];

// Each permission set: what the navigation offers and where every guarded address ends.
const CASES: { name: string; permissions: Pair[] | 'fails'; nav: string[]; passes: boolean }[] = [
  { name: 'no permission', permissions: [], nav: [], passes: false },
  { name: 'manage on VelTool only', permissions: [['manage', 'VelTool']], nav: ['VelTools', 'Settings'], passes: true },
  { name: 'read on Spark only', permissions: [['read', 'Spark']], nav: ['Settings'], passes: true },
  { name: 'create on Project only', permissions: [['create', 'Project']], nav: [], passes: false },
  { name: 'read on an unknown subject', permissions: [['read', 'Invoice']], nav: [], passes: false },
  { name: 'read on File and VelTool', permissions: [['read', 'File'], ['read', 'VelTool']], nav: ['VelTools', 'Settings'], passes: true },
  { name: 'the read fails', permissions: 'fails', nav: [], passes: false },
];

describe('access guard and navigation by permissions', () => {
  let bridge: FakeBridge;

  function install(permissions: Pair[] | 'fails'): void {
    bridge.commands['api_request'] =
      permissions === 'fails'
        ? rejectWith('Network error: connection refused')
        : fakeApi({ 'GET /guardian/permissions/me': () => permissionsReply(permissions) });
  }

  beforeEach(() => {
    bridge = new FakeBridge({ is_keychain_authorized: () => false }).install();
    TestBed.configureTestingModule({
      providers: [provideRouter(routes), ...provideTunnelledHttp(), { provide: AuthService, useExisting: DesktopAuthService }],
    });
    TestBed.inject(ShelterService).ready.set(true);
    TestBed.inject(AuthState).setUser(USER);
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  it.each(CASES)('$name', async ({ permissions, nav, passes }) => {
    install(permissions);
    const service = TestBed.inject(PermissionsService);
    const list = permissions === 'fails' ? [] : permissions.map(([action, subject]) => ({ action, subject }));
    expect(primaryNavigation(grantsVelmoraAccess(list), grants(list, 'read', 'VelTool')).map((i) => i.label)).toEqual(nav);

    const harness = await RouterTestingHarness.create();
    const router = TestBed.inject(Router);
    for (const url of GUARDED) {
      const reads = bridge.count('api_request');
      await harness.navigateByUrl(url);
      expect({ url, landed: router.url }).toEqual({ url, landed: passes ? url : '/coming-soon' });
      expect(bridge.count('api_request')).toBeGreaterThan(reads);
    }
    // A path that names no route ends on the coming-soon page, whatever the permissions.
    await harness.navigateByUrl('/no/such/screen');
    await vi.waitFor(() => expect(router.url).toBe(passes ? '/sparks' : '/coming-soon'));
    if (permissions === 'fails') expect(service.permissions()).toEqual([]);
  });

  it('a failed read drops the permissions kept from an earlier one', async () => {
    install([['manage', 'Master']]);
    const service = TestBed.inject(PermissionsService);
    expect(await service.hasVelmoraAccess()).toBe(true);
    expect(service.can('delete', 'Master')).toBe(true);
    expect(service.can('read', 'Project')).toBe(false);
    install('fails');
    await expect(service.hasVelmoraAccess()).rejects.toBeTruthy();
    expect(service.can('delete', 'Master')).toBe(false);
  });

  it('can() reads the kept list and sends nothing', async () => {
    install([['update', 'Collection']]);
    const service = TestBed.inject(PermissionsService);
    await service.refreshPermissions();
    const reads = bridge.count('api_request');
    expect([service.can('update', 'Collection'), service.can('delete', 'Collection'), service.can('update', 'Project')]).toEqual([
      true,
      false,
      false,
    ]);
    expect(bridge.count('api_request')).toBe(reads);
  });
});
