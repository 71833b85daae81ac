import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { FakeBridge, rejectWith } from '../../../testing/fake-bridge';
import { testUser } from '../../../testing/test-user';
import { AuthService } from '../auth-service';
import { AuthState } from '../auth-state';
import { DesktopAuthService } from '../desktop-auth-service';
import { RETURN_URL_KEY } from '../return-url';
import { CallbackComponent } from './callback';

@Component({ template: '' })
class Blank {}

const USER = testUser();

describe('CallbackComponent', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    sessionStorage.clear();
    bridge = new FakeBridge({ exchange_auth_code: () => USER, get_me: () => USER }).install();
    TestBed.configureTestingModule({
      providers: [
        provideRouter([
          { path: 'auth/callback', component: CallbackComponent },
          { path: '**', component: Blank },
        ]),
        { provide: AuthService, useExisting: DesktopAuthService },
      ],
    });
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  async function open(url: string): Promise<{ el: HTMLElement; harness: RouterTestingHarness }> {
    const harness = await RouterTestingHarness.create();
    await harness.navigateByUrl(url);
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 0));
      await harness.fixture.whenStable();
    }
    return { el: harness.fixture.nativeElement as HTMLElement, harness };
  }

  it.each([
    {
      name: 'code exchanged, then the stored destination',
      signedIn: false,
      stored: '/settings',
      url: '/auth/callback?code=abc',
      commands: [{ cmd: 'exchange_auth_code', args: { code: 'abc' } }],
      end: '/settings',
      error: null,
    },
    { name: 'without a stored destination: "/"', signedIn: false, stored: null, url: '/auth/callback?code=abc', commands: ['exchange_auth_code'], end: '/', error: null },
    { name: 'stale link while signed in: no exchange', signedIn: true, stored: '/account', url: '/auth/callback?code=old', commands: [], end: '/account', error: null },
    { name: 'unsafe stored destination', signedIn: false, stored: '//evil.example', url: '/auth/callback?code=abc', commands: ['exchange_auth_code'], end: '/', error: null },
    {
      name: 'site error without description',
      signedIn: false,
      stored: '/settings',
      url: '/auth/callback?error=access_denied',
      commands: [],
      end: null,
      error: 'Authentication failed: access_denied',
    },
    {
      name: 'site error with description',
      signedIn: false,
      stored: null,
      url: '/auth/callback?error=server_error&error_description=Try%20later',
      commands: [],
      end: null,
      error: 'Authentication failed: Try later',
    },
    { name: 'no code: get_me', signedIn: false, stored: '/tools', url: '/auth/callback', commands: ['get_me'], end: '/tools', error: null },
  ])('$name', async ({ signedIn, stored, url, commands, end, error }) => {
    if (signedIn) TestBed.inject(AuthState).setUser(USER);
    if (stored) sessionStorage.setItem(RETURN_URL_KEY, stored);
    const { el } = await open(url);
    expect(bridge.calls.map((c) => (typeof commands[0] === 'string' ? c.cmd : c))).toEqual(commands);
    if (end !== null) {
      expect(TestBed.inject(Router).url).toBe(end);
      expect(sessionStorage.getItem(RETURN_URL_KEY)).toBeNull();
    }
    if (error !== null) {
      expect(el.querySelector('h1')?.textContent).toBe('Authentication Failed');
      expect(el.querySelector('[role="alert"]')?.textContent).toBe(error);
      expect(TestBed.inject(AuthState).isAuthenticated()).toBe(false);
    }
  });

  it.each([
    {
      name: 'exchange fails: state untouched, return address kept',
      url: '/auth/callback?code=bad',
      command: 'exchange_auth_code',
      error: 'Failed to complete authentication. Please try again.',
    },
    {
      name: 'user record unreadable',
      url: '/auth/callback',
      command: 'get_me',
      error: 'Authentication succeeded but failed to load user info. Please try again.',
    },
  ])('$name', async ({ url, command, error }) => {
    sessionStorage.setItem(RETURN_URL_KEY, '/settings');
    bridge.commands[command] = rejectWith('API error 400: invalid_grant');
    const { el } = await open(url);
    expect(el.querySelector('[role="alert"]')?.textContent).toBe(error);
    expect(sessionStorage.getItem(RETURN_URL_KEY)).toBe('/settings');
    const button = el.querySelector('button') as HTMLButtonElement;
    expect(button.textContent).toBe('Try Again');
    button.click();
    await new Promise((r) => setTimeout(r, 0));
    expect(TestBed.inject(Router).url).toBe('/auth/login');
  });

  it('handles a second callback address that arrives while the error shows', async () => {
    sessionStorage.setItem(RETURN_URL_KEY, '/settings');
    bridge.commands['exchange_auth_code'] = ({ code }) => {
      if (code !== 'good') throw 'API error 400: invalid_grant';
      return USER;
    };
    const { el, harness } = await open('/auth/callback?code=spent');
    expect(el.querySelector('[role="alert"]')?.textContent).toBe('Failed to complete authentication. Please try again.');

    await harness.navigateByUrl('/auth/callback?code=good');
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 0));
      await harness.fixture.whenStable();
    }
    expect(bridge.calls.map((c) => c.args)).toEqual([{ code: 'spent' }, { code: 'good' }]);
    expect(TestBed.inject(Router).url).toBe('/settings');
    expect(TestBed.inject(AuthState).currentUser()).toEqual(USER);
  });

  it('a failure of an earlier address that comes late does not hide the newer one under way', async () => {
    sessionStorage.setItem(RETURN_URL_KEY, '/settings');
    const replies = new Map<string, { ok: () => void; fail: () => void }>();
    bridge.commands['exchange_auth_code'] = ({ code }) =>
      new Promise((resolve, reject) => replies.set(String(code), { ok: () => resolve(USER), fail: () => reject('API error 400: invalid_grant') }));
    const settle = async (harness: RouterTestingHarness) => {
      for (let i = 0; i < 5; i++) {
        await new Promise((r) => setTimeout(r, 0));
        await harness.fixture.whenStable();
      }
    };
    const { el, harness } = await open('/auth/callback?code=spent');
    await harness.navigateByUrl('/auth/callback?code=good');
    await settle(harness);
    replies.get('spent')!.fail();
    await settle(harness);
    const shown = [el.querySelector('[role="alert"]')?.textContent ?? null, el.querySelector('[role="status"]')?.textContent];
    replies.get('good')!.ok();
    await settle(harness);
    expect([shown, TestBed.inject(Router).url]).toEqual([[null, 'Exchanging authorization code...'], '/settings']);
  });
});
