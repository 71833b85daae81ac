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
    expect(el.querySelector('[role="status"] button')).toBeNull();
  });

  it('while waiting, offers the address to open by hand, Copy, Cancel and Retry', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    const buttons = () => [...el.querySelectorAll('button')].map((b) => b.textContent!.trim());
    const press = async (label: string) => {
      [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === label)!.click();
      await settle();
    };
    expect((el.querySelector('input[aria-label="Sign-in address"]') as HTMLInputElement).value).toBe(loginAddress(IDENTITY));
    expect(buttons()).toEqual(['Copy', 'Cancel', 'Retry']);

    await press('Copy');
    expect(writeText).toHaveBeenCalledWith(loginAddress(IDENTITY));
    expect(buttons()).toEqual(['Copied', 'Cancel', 'Retry']);

    await press('Retry');
    expect(bridge.count(OPEN_URL_COMMAND)).toBe(2);
    expect(el.querySelector('[role="status"]')).not.toBeNull();

    await press('Cancel');
    expect(el.querySelector('[role="status"]')).toBeNull();
    expect(el.querySelector('input')).toBeNull();
    expect(el.querySelector('button')?.textContent).toContain('Continue with Tarnic ID');
    expect(el.querySelectorAll('button')).toHaveLength(1);
  });

  it('selects the address for copying by hand when the clipboard refuses', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new Error('denied')) },
      configurable: true,
    });
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    const field = el.querySelector('input') as HTMLInputElement;
    [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Copy')!.click();
    await settle();
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, loginAddress(IDENTITY).length]);
    expect([...el.querySelectorAll('button')].map((b) => b.textContent!.trim())).toContain('Copy');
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
