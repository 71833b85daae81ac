import { ComponentFixture, TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { visibleText } from '../../testing/dom-text';
import { TEST_API_URL, fakeApi, permissionsReply, provideTunnelledHttp } from '../../testing/fake-api';
import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { quietConsole } from '../../testing/quiet-console';
import { settle } from '../../testing/settle';
import { testUser } from '../../testing/test-user';
import { environment } from '../../environments/environment';
import { APP_ENVIRONMENT } from '../app-environment';
import { AuthService } from '../auth/auth-service';
import { AuthState } from '../auth/auth-state';
import { DesktopAuthService } from '../auth/desktop-auth-service';
import { UserRecord } from '../auth/user-record';
import { DevModeService } from '../settings/dev-mode-service';
import { DriveStatus, DriveView } from '../settings/drive-commands';
import { MainLayoutComponent } from './main-layout';

const GIB = 1024 ** 3;
const USER = testUser({ email: 'grace@example.org', handle: 'grace', displayName: 'Grace', appRole: 'admin' });
const LISTED: DriveView[] = [
  { id: 'd1', label: 'Velmora', path: '/home/g/Documents/Velmora', speedTier: 'unknown', maxBytes: null, isDefault: true, enabled: true, color: '#42a5f5' },
  { id: 'd2', label: 'Archive', path: '/mnt/archive/Velmora', speedTier: 'hdd', maxBytes: null, isDefault: false, enabled: true, color: null },
];
const PROBED: Partial<DriveStatus>[] = [
  { id: 'd1', totalBytes: 100 * GIB, freeBytes: 40 * GIB, color: '#42a5f5', available: true },
  { id: 'd2', totalBytes: 0, freeBytes: 0, color: '#ab47bc', available: false },
];

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}

describe('MainLayoutComponent', () => {
  let bridge: FakeBridge;
  let settings: Map<string, string>;

  beforeEach(() => {
    settings = new Map();
    bridge = new FakeBridge({
      api_request: fakeApi({ 'GET /guardian/permissions/me': () => permissionsReply([['read', 'VelTool']]) }),
      list_velstores: () => LISTED,
      probe_velstores: () => PROBED,
      get_setting: ({ key }) => settings.get(String(key)) ?? null,
      set_setting: ({ key, value }) => void settings.set(String(key), String(value)),
      sign_out: () => null,
      'plugin:opener|open_url': () => null,
    }).install();
    TestBed.configureTestingModule({
      providers: [
        provideRouter([{ path: '**', children: [] }]),
        ...provideTunnelledHttp(),
        { provide: AuthService, useExisting: DesktopAuthService },
      ],
    });
    quietConsole();
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function open(user: UserRecord): Promise<ComponentFixture<MainLayoutComponent>> {
    TestBed.inject(AuthState).setUser(user);
    const fixture = TestBed.createComponent(MainLayoutComponent);
    fixture.detectChanges();
    await settle(fixture);
    return fixture;
  }

  function el(fixture: ComponentFixture<unknown>): HTMLElement {
    return fixture.nativeElement;
  }

  it.each([
    { role: 'superadmin', dock: ['Identity', 'Staff'], toggle: true },
    { role: 'admin', dock: ['Identity', 'Staff'], toggle: true },
    { role: 'user', dock: ['Identity'], toggle: false },
    { role: null, dock: ['Identity'], toggle: false },
  ])('role $role: dock items and the developer-mode switch', async ({ role, dock, toggle }) => {
    const fixture = await open({ ...USER, appRole: role });
    const labels = [...el(fixture).querySelectorAll('.dock-item')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toEqual(dock);
    expect(el(fixture).querySelector('.dev-toggle') !== null).toBe(toggle);
    expect(TestBed.inject(DevModeService).eligible()).toBe(toggle);
  });

  it('hides the identity dock item while the identity service is not configured', async () => {
    TestBed.overrideProvider(APP_ENVIRONMENT, { useValue: { ...environment, apiUrl: TEST_API_URL, identityUrl: null } });
    const fixture = await open(USER);
    const labels = [...el(fixture).querySelectorAll('.dock-item')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toEqual(['Staff']);
  });

  it('dock items open through the shell; the page stays where it is', async () => {
    const fixture = await open(USER);
    const router = TestBed.inject(Router);
    await router.navigateByUrl('/tools');
    const staff = el(fixture).querySelector<HTMLButtonElement>('.dock-item[aria-label="Staff"]')!;
    staff.click();
    staff.dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true, cancelable: true }));
    staff.dispatchEvent(new MouseEvent('auxclick', { button: 2, bubbles: true, cancelable: true }));
    await flushPromises();
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args)).toEqual([
      { url: 'https://staff.tarnic.example' },
      { url: 'https://staff.tarnic.example' },
    ]);
    expect(router.url).toBe('/tools');
    expect(el(fixture).querySelectorAll('a[href^="http"]').length).toBe(0);
  });

  it('shows the listed drives at once and their sizes once the probe answers', async () => {
    const probe = deferred<Partial<DriveStatus>[]>();
    bridge.commands['probe_velstores'] = () => probe.promise;
    const fixture = await open(USER);
    const layout = fixture.componentInstance;
    expect(layout.storageDrives()).toEqual([
      { id: 'd1', label: 'Velmora', path: '/home/g/Documents/Velmora', isDefault: true, color: '#42a5f5' },
      { id: 'd2', label: 'Archive', path: '/mnt/archive/Velmora', isDefault: false },
    ]);
    probe.resolve(PROBED);
    await settle(fixture);
    expect(layout.storageDrives()).toEqual([
      { id: 'd1', label: 'Velmora', path: '/home/g/Documents/Velmora', isDefault: true, color: '#42a5f5', totalBytes: 100 * GIB, freeBytes: 40 * GIB },
      { id: 'd2', label: 'Archive', path: '/mnt/archive/Velmora', isDefault: false, color: '#ab47bc', totalBytes: 0, freeBytes: 0 },
    ]);
    expect(bridge.commandNames().filter((n) => n.endsWith('velstores'))).toEqual(['list_velstores', 'probe_velstores']);
  });

  it('keeps the unprobed list when the probe fails, and shows nothing when the listing fails', async () => {
    bridge.commands['probe_velstores'] = () => Promise.reject('Probe task failed: cancelled');
    const fixture = await open(USER);
    expect(fixture.componentInstance.storageDrives().map((d) => [d.id, d.totalBytes])).toEqual([
      ['d1', undefined],
      ['d2', undefined],
    ]);
    fixture.destroy();
    bridge.commands['list_velstores'] = () => Promise.reject('Secure storage not initialized. Please grant keychain access.');
    const second = TestBed.createComponent(MainLayoutComponent);
    second.detectChanges();
    await settle(second);
    expect(second.componentInstance.storageDrives()).toEqual([]);
  });

  it('navigation follows the permissions; a failed read leaves it empty', async () => {
    const fixture = await open(USER);
    expect(fixture.componentInstance.navItems().map((i) => i.label)).toEqual(['VelTools', 'Settings']);
    fixture.destroy();
    bridge.commands['api_request'] = () => Promise.reject('Network error: down');
    const second = TestBed.createComponent(MainLayoutComponent);
    second.detectChanges();
    await settle(second);
    expect(second.componentInstance.navItems()).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[MainLayout] Error checking Velmora access:', expect.any(String));
  });

  it('the developer-mode switch reads and stores "dev_mode"', async () => {
    settings.set('dev_mode', 'true');
    const fixture = await open(USER);
    const toggle = () => el(fixture).querySelector<HTMLButtonElement>('.dev-toggle')!;
    expect([toggle().textContent!.trim(), toggle().title]).toEqual(['⚡', 'Dev Mode ON']);
    toggle().click();
    await settle(fixture);
    expect([toggle().textContent!.trim(), toggle().title]).toEqual(['🔧', 'Dev Mode OFF']);
    expect(settings.get('dev_mode')).toBe('false');
  });

  it('a non-administrator stays out of developer mode whatever "dev_mode" holds', async () => {
    settings.set('dev_mode', 'true');
    const fixture = await open({ ...USER, appRole: 'support' });
    expect(TestBed.inject(DevModeService).enabled()).toBe(false);
    expect(el(fixture).querySelector('.dev-toggle')).toBeNull();
  });

  it('Sign out clears the user, signs out and ends on the sign-in screen', async () => {
    const fixture = await open(USER);
    const router = TestBed.inject(Router);
    el(fixture).querySelector<HTMLButtonElement>('button[aria-label="User menu"]')!.click();
    fixture.detectChanges();
    expect(visibleText(el(fixture).querySelector('.menu')!)).toBe(
      'Grace grace@example.org Admin person Account settings Settings logout Sign out',
    );
    [...el(fixture).querySelectorAll<HTMLButtonElement>('.menu button')].find((b) => b.textContent!.includes('Sign out'))!.click();
    expect(TestBed.inject(AuthState).currentUser()).toBeNull();
    await vi.waitFor(() => expect(router.url).toBe('/auth/login'));
    expect(bridge.count('sign_out')).toBeGreaterThanOrEqual(1);
  });

  it('stops the clock, dock and widget timers when destroyed', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    bridge.commands['api_request'] = fakeApi({ 'GET /guardian/permissions/me': () => permissionsReply([['read', 'File']]) });
    const { PermissionsService } = await import('../access/permissions-service');
    await TestBed.inject(PermissionsService).refreshPermissions();
    const fixture = await open(USER);
    el(fixture).querySelector('.dock')!.dispatchEvent(new MouseEvent('mouseleave'));
    expect(vi.getTimerCount()).toBeGreaterThanOrEqual(3);
    fixture.destroy();
    // Runs the framework's own zero-delay scheduling; every timer of ours is longer.
    await vi.advanceTimersByTimeAsync(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
