import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { FakeBridge, rejectWith } from '../../../testing/fake-bridge';
import { ServiceAddresses } from '../../service-addresses';
import { RETURN_URL_KEY } from '../return-url';
import { LoginComponent, OPEN_URL_COMMAND, SIGN_IN_NOT_CONFIGURED, loginAddress } from './login';

const IDENTITY = 'https://id.example.org';

@Component({ template: '' })
class Blank {}

describe('loginAddress', () => {
  it('names the return address and the client id as query parameters', () => {
    const url = new URL(loginAddress('https://id.example'));
    expect(url.origin + url.pathname).toBe('https://id.example/login');
    expect(Object.fromEntries(url.searchParams)).toEqual({ returnUrl: 'velmora://auth/callback', client_id: 'velmora-app' });
  });
});

describe('LoginComponent', () => {
  let bridge: FakeBridge;
  let harness: RouterTestingHarness;

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    sessionStorage.clear();
    bridge = new FakeBridge({ [OPEN_URL_COMMAND]: () => null }).install();
    TestBed.configureTestingModule({
      providers: [provideRouter([{ path: 'auth/login', component: LoginComponent }, { path: '**', component: Blank }])],
    });
    TestBed.inject(ServiceAddresses).identityUrl.set(IDENTITY);
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  async function open(url: string): Promise<HTMLElement> {
    harness = await RouterTestingHarness.create();
    await harness.navigateByUrl(url);
    return harness.routeNativeElement!;
  }

  async function settle(): Promise<void> {
    await new Promise((r) => setTimeout(r, 0));
    await harness.fixture.whenStable();
  }

  it.each([
    { url: '/auth/login?returnUrl=%2Fsettings', stored: '/settings' },
    { url: '/auth/login', stored: '/' },
    { url: '/auth/login?returnUrl=%2F%2Fevil.example', stored: '/' },
  ])('stores the return address of $url', async ({ url, stored }) => {
    sessionStorage.setItem(RETURN_URL_KEY, '/old');
    await open(url);
    expect(sessionStorage.getItem(RETURN_URL_KEY)).toBe(stored);
  });

  it('opens the identity site, then waits', async () => {
    const el = await open('/auth/login');
    expect(el.querySelector('h1')?.textContent).toBe('Welcome to Velmora');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(bridge.calls).toEqual([{ cmd: OPEN_URL_COMMAND, args: { url: loginAddress(IDENTITY) } }]);
    expect(el.querySelector('[role="status"]')?.textContent).toContain('Complete sign-in in your browser');
    expect(el.querySelector('button')).toBeNull();
  });

  it('says that sign-in is not configured, and opens nothing, when the application names no identity address', async () => {
    TestBed.inject(ServiceAddresses).identityUrl.set(null);
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(bridge.calls).toEqual([]);
    expect(el.querySelector('[role="alert"] p')?.textContent).toBe(SIGN_IN_NOT_CONFIGURED);
    expect(el.querySelector('[role="status"]')).toBeNull();
  });

  it('shows the error with Retry when the browser cannot be opened', async () => {
    bridge.commands[OPEN_URL_COMMAND] = rejectWith('Not allowed to open url');
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(el.querySelector('[role="alert"] p')?.textContent).toBe('Failed to open browser for login. Please try again.');
    bridge.commands[OPEN_URL_COMMAND] = () => null;
    (el.querySelector('[role="alert"] button') as HTMLButtonElement).click();
    await settle();
    expect(el.querySelector('[role="alert"]')).toBeNull();
    expect(el.querySelector('[role="status"]')).not.toBeNull();
  });
});
