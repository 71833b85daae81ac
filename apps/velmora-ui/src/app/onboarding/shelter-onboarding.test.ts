import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { CommandHandler, FakeBridge, rejectWith } from '../../testing/fake-bridge';
import { AuthService } from '../auth/auth-service';
import { DesktopAuthService } from '../auth/desktop-auth-service';
import { ShelterService } from '../shelter/shelter-service';
import { ShelterOnboardingComponent } from './shelter-onboarding';

@Component({ template: 'elsewhere' })
class Blank {}

/** A command that answers only once `release()` is called. */
function gated(value: unknown): { handler: CommandHandler; release: () => void } {
  let release!: () => void;
  const done = new Promise<void>((r) => (release = r));
  return { handler: () => done.then(() => value), release };
}

describe('ShelterOnboardingComponent', () => {
  let bridge: FakeBridge;
  let harness: RouterTestingHarness;

  async function open(url = '/shelter-onboarding?returnUrl=%2Fsettings%3Ftab%3Ddrives'): Promise<HTMLElement> {
    harness = await RouterTestingHarness.create();
    await harness.navigateByUrl(url);
    await settle();
    return harness.routeNativeElement!;
  }

  async function settle(): Promise<void> {
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 0));
      await harness.fixture.whenStable();
    }
  }

  function text(el: Element | null): string {
    return (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
  }

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    bridge = new FakeBridge({
      is_keychain_authorized: () => false,
      init_shelter: () => ({ ready: true }),
      is_authenticated: () => false,
      'plugin:app|version': () => '0.4.2',
      check_update_lock: () => false,
    }).install();
    TestBed.configureTestingModule({
      providers: [
        provideRouter([
          { path: 'shelter-onboarding', component: ShelterOnboardingComponent },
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

  it('first start: explains, calls nothing until the click, then opens the store and returns', async () => {
    const el = await open();
    expect(text(el.querySelector('h1'))).toBe('Protect Your Music');
    expect(text(el.querySelector('button.grant'))).toBe('lock_open Grant Keychain Access');
    expect(text(el.querySelectorAll('.card p')[1])).toBe(
      'The encryption key lives in the system keyring under the name "tarnic". Velmora is a Tarnic product — that\'s why the key uses this name.',
    );
    expect(text(el)).not.toMatch(/macOS|Windows|Mac\b/);
    expect(bridge.commandNames()).toEqual(['is_keychain_authorized']);

    (el.querySelector('button.grant') as HTMLButtonElement).click();
    await settle();
    expect(bridge.commandNames()).toEqual([
      'is_keychain_authorized',
      'init_shelter',
      'is_authenticated',
      'plugin:app|version',
      'get_setting',
      'get_setting',
      'get_setting',
      'check_update_lock',
    ]);
    expect(TestBed.inject(ShelterService).ready()).toBe(true);
    expect(TestBed.inject(Router).url).toBe('/settings?tab=drives');
  });

  it('later start: unlocks without a click and goes to returnUrl', async () => {
    const init = gated({ ready: true });
    bridge.commands['is_keychain_authorized'] = () => true;
    bridge.commands['init_shelter'] = init.handler;
    const el = await open();
    expect(text(el.querySelector('h1'))).toBe('Unlocking Your Vault');
    expect(text(el.querySelector('[role="status"]'))).toBe('Unlocking your vault...');
    expect(el.querySelector('button')).toBeNull();
    init.release();
    await settle();
    expect(TestBed.inject(Router).url).toBe('/settings?tab=drives');
  });

  it('a click during the keychain probe opens the store once and moves on once', async () => {
    const probe = gated(true);
    const init = gated({ ready: true });
    bridge.commands['is_keychain_authorized'] = probe.handler;
    bridge.commands['init_shelter'] = init.handler;
    bridge.commands['is_authenticated'] = () => true;
    bridge.commands['get_me'] = () => ({ id: 'u1', email: 'a@b.org', handle: 'a', isEmailVerified: true, createdAt: '' });
    const el = await open();
    (el.querySelector('button.grant') as HTMLButtonElement).click();
    probe.release();
    await settle();
    init.release();
    await settle();
    expect(bridge.commandNames()).toEqual([
      'is_keychain_authorized',
      'init_shelter',
      'is_authenticated',
      'get_me',
      'plugin:app|version',
      'get_setting',
      'get_setting',
      'get_setting',
      'check_update_lock',
    ]);
    expect(TestBed.inject(Router).url).toBe('/settings?tab=drives');
  });

  it('two callers of initialize share one init_shelter', async () => {
    const init = gated({ ready: true });
    bridge.commands['init_shelter'] = init.handler;
    const shelter = TestBed.inject(ShelterService);
    const both = Promise.all([shelter.initialize(), shelter.initialize()]);
    init.release();
    expect(await both).toEqual([true, true]);
    expect(bridge.count('init_shelter')).toBe(1);
    expect(await shelter.initialize()).toBe(true);
    expect(bridge.count('init_shelter')).toBe(2);
  });

  it.each([
    { name: 'no returnUrl', url: '/shelter-onboarding', expected: '/' },
    { name: 'scheme-relative returnUrl', url: '/shelter-onboarding?returnUrl=%2F%2Fevil.example', expected: '/' },
    { name: 'absolute returnUrl', url: '/shelter-onboarding?returnUrl=https%3A%2F%2Fevil.example', expected: '/' },
  ])('goes to "/" with $name', async ({ url, expected }) => {
    bridge.commands['is_keychain_authorized'] = () => true;
    await open(url);
    expect(TestBed.inject(Router).url).toBe(expected);
  });

  it('failed automatic opening shows the banner and the amber Try Again, and retries on click', async () => {
    bridge.commands['is_keychain_authorized'] = () => true;
    bridge.commands['init_shelter'] = rejectWith('Keychain error: user canceled');
    const el = await open();
    expect(text(el.querySelector('h1'))).toBe('Protect Your Music');
    const banner = el.querySelector('.error-banner');
    expect(text(banner?.querySelector('h3') ?? null)).toBe('Keychain access was denied');
    expect(text(banner)).not.toContain('user canceled');
    const button = el.querySelector('button.grant') as HTMLButtonElement;
    expect(button.classList).toContain('retry');
    expect(text(button)).toBe('refresh Try Again');
    expect(TestBed.inject(ShelterService).error()).toBe('Keychain error: user canceled');

    const init = gated({ ready: true });
    bridge.commands['init_shelter'] = init.handler;
    button.click();
    await settle();
    expect(button.disabled).toBe(true);
    expect(text(button)).toBe('Setting up secure storage...');
    init.release();
    await settle();
    expect(bridge.count('init_shelter')).toBe(2);
    expect(TestBed.inject(Router).url).toBe('/settings?tab=drives');
  });

  it('goes on when the sign-in and update steps fail', async () => {
    bridge.commands['is_keychain_authorized'] = rejectWith('probe failed');
    bridge.commands['is_authenticated'] = rejectWith('boom');
    bridge.commands['plugin:app|version'] = rejectWith('not allowed');
    const el = await open();
    expect(text(el.querySelector('h1'))).toBe('Protect Your Music');
    (el.querySelector('button.grant') as HTMLButtonElement).click();
    await settle();
    expect(TestBed.inject(Router).url).toBe('/settings?tab=drives');
  });
});

describe('ShelterService.initialize error texts', () => {
  afterEach(() => FakeBridge.uninstall());
  it.each([
    { rejection: 'Keychain error: denied', expected: 'Keychain error: denied' },
    { rejection: new Error('Migration error: checksum'), expected: 'Migration error: checksum' },
    { rejection: { code: 5 }, expected: 'Unknown error' },
  ])('$expected', async ({ rejection, expected }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    new FakeBridge({ init_shelter: rejectWith(rejection) }).install();
    const shelter = TestBed.inject(ShelterService);
    expect(await shelter.initialize()).toBe(false);
    expect(shelter.error()).toBe(expected);
    expect(shelter.initializing()).toBe(false);
    expect(shelter.ready()).toBe(false);
  });
});
