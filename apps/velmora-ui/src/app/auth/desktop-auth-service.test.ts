import { TestBed } from '@angular/core/testing';

import { CommandHandler, FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { testUser } from '../../testing/test-user';
import { AuthState } from './auth-state';
import { DesktopAuthService, NOT_IN_DESKTOP_MODE } from './desktop-auth-service';

const USER = testUser({ appRole: 'admin' });

/** A `get_me` that fails the first `failures` times, then answers the user. */
function meFailing(failures: number): CommandHandler {
  let calls = 0;
  return () => {
    if (calls++ < failures) throw 'API error 401: token expired';
    return USER;
  };
}

describe('DesktopAuthService.initializeAuth (session restore)', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  it.each([
    { name: 'not authenticated', commands: { is_authenticated: () => false }, signedIn: false, calls: ['is_authenticated'] },
    { name: 'signed in at once', commands: { is_authenticated: () => true, get_me: () => USER }, signedIn: true, calls: ['is_authenticated', 'get_me'] },
    {
      name: 'one refresh, two get_me',
      commands: { is_authenticated: () => true, get_me: meFailing(1), refresh_auth: () => null },
      signedIn: true,
      calls: ['is_authenticated', 'get_me', 'refresh_auth', 'get_me'],
    },
    {
      name: 'refresh fails',
      commands: { is_authenticated: () => true, get_me: meFailing(1), refresh_auth: rejectWith('Token refresh failed') },
      signedIn: false,
      calls: ['is_authenticated', 'get_me', 'refresh_auth'],
    },
    {
      name: 'second get_me fails: no further retry',
      commands: { is_authenticated: () => true, get_me: meFailing(5), refresh_auth: () => null },
      signedIn: false,
      calls: ['is_authenticated', 'get_me', 'refresh_auth', 'get_me'],
    },
    { name: 'is_authenticated rejects', commands: { is_authenticated: rejectWith('boom') }, signedIn: false, calls: ['is_authenticated'] },
  ])('$name', async ({ commands, signedIn, calls }) => {
    const bridge = new FakeBridge(commands).install();
    await expect(TestBed.inject(DesktopAuthService).initializeAuth()).resolves.toBeUndefined();
    expect(TestBed.inject(AuthState).isAuthenticated()).toBe(signedIn);
    expect(bridge.commandNames()).toEqual(calls);
  });
});

describe('DesktopAuthService operations', () => {
  let bridge: FakeBridge;
  let auth: DesktopAuthService;
  let state: AuthState;

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge = new FakeBridge().install();
    auth = TestBed.inject(DesktopAuthService);
    state = TestBed.inject(AuthState);
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  it('keeps only the user record of a reply, never a token', async () => {
    bridge.commands['get_me'] = () => ({ ...USER, accessToken: 'a', refresh_token: 'r', token: 't' });
    const user = await auth.me();
    expect(Object.keys(user).sort()).toEqual(Object.keys(USER).sort());
    expect(JSON.stringify(state.currentUser())).not.toMatch(/token/i);
  });

  it('exchanges the code and answers empty token members', async () => {
    bridge.commands['exchange_auth_code'] = (args) => (args['code'] === 'abc' ? { ...USER, access_token: 'secret' } : null);
    const reply = await auth.exchangeAuthCode({ code: 'abc' });
    expect(bridge.calls).toEqual([{ cmd: 'exchange_auth_code', args: { code: 'abc' } }]);
    expect(reply).toEqual({ user: USER, accessToken: '', refreshToken: '', cookieDomain: null, clientId: '', csrfToken: '' });
    expect(state.currentUser()).toEqual(USER);
  });

  it('leaves the state alone when the exchange fails', async () => {
    state.setUser(USER);
    bridge.commands['exchange_auth_code'] = rejectWith('Invalid code');
    await expect(auth.exchangeAuthCode({ code: 'x' })).rejects.toBe('Invalid code');
    expect(state.currentUser()).toEqual(USER);
  });

  it.each([
    { name: 'me fails', op: 'me', command: 'get_me' },
    { name: 'refresh fails', op: 'refresh', command: 'refresh_auth' },
    { name: 'signout fails', op: 'signout', command: 'sign_out' },
  ] as const)('clears the user and passes the error on when $name', async ({ op, command }) => {
    state.setUser(USER);
    bridge.commands[command] = rejectWith('Network error: down');
    await expect(auth[op]()).rejects.toBe('Network error: down');
    expect(state.isAuthenticated()).toBe(false);
  });

  it.each([
    { op: 'refresh', command: 'refresh_auth', message: 'Token refreshed', signedIn: true },
    { op: 'signout', command: 'sign_out', message: 'Signed out', signedIn: false },
  ] as const)('$op answers "$message"', async ({ op, command, message, signedIn }) => {
    state.setUser(USER);
    bridge.commands[command] = () => null;
    await expect(auth[op]()).resolves.toEqual({ message });
    expect(state.isAuthenticated()).toBe(signedIn);
  });

  it('checkAuth answers whether get_me works', async () => {
    bridge.commands['get_me'] = meFailing(1);
    expect(await auth.checkAuth()).toBe(false);
    expect(await auth.checkAuth()).toBe(true);
  });

  it('refuses sign-up and password sign-in and answers fixed values', async () => {
    await expect(auth.signup({})).rejects.toThrow(NOT_IN_DESKTOP_MODE);
    await expect(auth.signin({})).rejects.toThrow(NOT_IN_DESKTOP_MODE);
    expect(await auth.getCsrfToken()).toEqual({ csrfToken: '' });
    expect(await auth.getOAuthProviders()).toEqual({ google: false, github: false, microsoft: false });
    expect(bridge.calls).toEqual([]);
  });
});
