import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { FakeBridge, rejectWith } from '../../../testing/fake-bridge';
import { ServiceAddresses } from '../../service-addresses';
import { RETURN_URL_KEY } from '../return-url';
import {
  LAUNCH_FAILED_EVENT,
  LoginComponent,
  OPEN_BY_HAND,
  OPEN_URL_COMMAND,
  SIGN_IN_NOT_CONFIGURED,
  loginAddress,
} from './login';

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

  const buttonsOf = (el: HTMLElement) => [...el.querySelectorAll('button')].map((b) => b.textContent!.trim());
  const alertLines = (el: HTMLElement) => [...el.querySelectorAll('[role="alert"] p')].map((p) => p.textContent!.trim());
  const addressField = (el: HTMLElement) => el.querySelector('input[aria-label="Sign-in address"]') as HTMLInputElement | null;

  it.each([
    {
      name: 'no browser registered',
      error: `Failed to open url ${loginAddress(IDENTITY)}: no application is registered to open this address`,
      reason: 'Reason: no application is registered to open this address',
    },
    {
      name: 'a browser that cannot start',
      error: `Failed to open url ${loginAddress(IDENTITY)}: Chromium could not be started: Failed to execute child process "chromium"`,
      reason: 'Reason: Chromium could not be started: Failed to execute child process "chromium"',
    },
    { name: 'a refusal of another form', error: 'Not allowed to open url', reason: 'Reason: Not allowed to open url' },
  ])('when the browser cannot be opened ($name), says why and offers the address with Copy and Cancel', async ({ error, reason }) => {
    bridge.commands[OPEN_URL_COMMAND] = rejectWith(error);
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    expect(alertLines(el)).toEqual(['Failed to open browser for login. Please try again.', reason]);
    expect(el.querySelector('.by-hand-note')?.textContent).toBe(OPEN_BY_HAND);
    expect(addressField(el)?.value).toBe(loginAddress(IDENTITY));
    expect(buttonsOf(el)).toEqual(['Retry', 'Copy', 'Cancel']);
    expect(el.querySelector('[role="status"]')).toBeNull();
  });

  it('a browser that ends right after it started turns the waiting into the error, with the address', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    const reason = 'Chromium closed right after it started (exit status 1). You are running as the root user, and many browsers refuse to run as root.';
    // Another address's failure is not this sign-in's.
    bridge.emit(LAUNCH_FAILED_EVENT, { url: 'https://elsewhere.example/', app: 'Chromium', exitStatus: 1, reason });
    await settle();
    expect(el.querySelector('[role="status"]')?.textContent).toContain('Complete sign-in in your browser');

    bridge.emit(LAUNCH_FAILED_EVENT, { url: loginAddress(IDENTITY), app: 'Chromium', exitStatus: 1, reason });
    await settle();
    expect(el.querySelector('[role="status"]')).toBeNull();
    expect(alertLines(el)).toEqual(['Failed to open browser for login. Please try again.', `Reason: ${reason}`]);
    expect(el.querySelector('.by-hand-note')?.textContent).toBe(OPEN_BY_HAND);
    expect(addressField(el)?.value).toBe(loginAddress(IDENTITY));
    expect(buttonsOf(el)).toEqual(['Retry', 'Copy', 'Cancel']);

    [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Copy')!.click();
    await settle();
    expect(writeText).toHaveBeenCalledWith(loginAddress(IDENTITY));

    [...el.querySelectorAll('button')].find((b) => b.textContent!.trim() === 'Cancel')!.click();
    await settle();
    expect(buttonsOf(el)).toEqual(['loginContinue with Tarnic ID']); // the icon's ligature, then the label
    expect(addressField(el)).toBeNull();
    // A late report while no sign-in waits changes nothing.
    bridge.emit(LAUNCH_FAILED_EVENT, { url: loginAddress(IDENTITY), app: 'Chromium', exitStatus: 1, reason });
    await settle();
    expect(buttonsOf(el)).toEqual(['loginContinue with Tarnic ID']);
    expect(el.querySelector('[role="alert"]')).toBeNull();
  });

  it('Retry after a failed browser opens the address again and waits, without the old reason', async () => {
    bridge.commands[OPEN_URL_COMMAND] = rejectWith(`Failed to open url ${loginAddress(IDENTITY)}: no application is registered to open this address`);
    const el = await open('/auth/login');
    (el.querySelector('button') as HTMLButtonElement).click();
    await settle();
    bridge.commands[OPEN_URL_COMMAND] = () => null;
    (el.querySelector('[role="alert"] button') as HTMLButtonElement).click();
    await settle();
    expect(bridge.count(OPEN_URL_COMMAND)).toBe(2);
    expect(el.querySelector('[role="alert"]')).toBeNull();
    expect(el.querySelector('[role="status"]')?.textContent).toContain('Waiting for authentication...');
    expect(el.querySelector('.by-hand-note')?.textContent).toBe('No browser window? Open this address in your browser:');
    expect(buttonsOf(el)).toEqual(['Copy', 'Cancel', 'Retry']);
  });

  it('listens for browser failures only while the screen is open', async () => {
    await open('/auth/login');
    await settle();
    expect(bridge.listenerCount(LAUNCH_FAILED_EVENT)).toBe(1);
    await harness.navigateByUrl('/elsewhere');
    expect(bridge.listenerCount(LAUNCH_FAILED_EVENT)).toBe(0);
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
