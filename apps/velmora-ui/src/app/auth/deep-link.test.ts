import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { FakeBridge, flushPromises } from '../../testing/fake-bridge';
import { ShelterService } from '../shelter/shelter-service';
import { DEEP_LINK_CURRENT_COMMAND, DEEP_LINK_EVENT, DesktopDeepLink, deepLinkTarget } from './deep-link';

@Component({ template: '' })
class Blank {}

describe('deepLinkTarget', () => {
  it.each([
    { address: 'velmora://auth/callback?code=abc', expected: { path: '/auth/callback', queryParams: { code: 'abc' } } },
    { address: 'velmora://auth/callback', expected: { path: '/auth/callback', queryParams: {} } },
    { address: 'velmora://auth/callback?code=a&code=b', expected: { path: '/auth/callback', queryParams: { code: 'b' } } },
    {
      address: 'velmora://auth/callback?error=access_denied&error_description=No%20thanks',
      expected: { path: '/auth/callback', queryParams: { error: 'access_denied', error_description: 'No thanks' } },
    },
    { address: 'velmora://settings', expected: null },
    { address: 'velmora://auth/login?returnUrl=//evil.example', expected: null },
    { address: 'velmora://auth/callback/extra?code=1', expected: null },
    { address: 'velmora://user@auth/callback?code=1', expected: null },
    { address: 'https://auth/callback?code=1', expected: null },
    { address: 'other://auth/callback?code=1', expected: null },
  ])('$address', ({ address, expected }) => {
    expect(deepLinkTarget(address)).toEqual(expected);
  });

  it('throws on an address that cannot be parsed', () => {
    expect(() => deepLinkTarget('not a url')).toThrow();
  });
});

describe('DesktopDeepLink', () => {
  let bridge: FakeBridge;

  beforeEach(async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    bridge = new FakeBridge({ [DEEP_LINK_CURRENT_COMMAND]: () => null }).install();
    TestBed.configureTestingModule({
      providers: [provideRouter([{ path: '**', component: Blank }])],
    });
    TestBed.inject(ShelterService).ready.set(true);
    await TestBed.inject(Router).navigateByUrl('/tools');
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  it('skips addresses it cannot parse or does not accept and handles the rest of the batch', async () => {
    const deepLink = TestBed.inject(DesktopDeepLink);
    await deepLink.initialize();
    expect(bridge.listenerCount(DEEP_LINK_EVENT)).toBe(1);
    bridge.emit(DEEP_LINK_EVENT, ['::bad::', 'velmora://settings/danger', 'velmora://auth/callback?code=xyz']);
    await flushPromises(50);
    expect(TestBed.inject(Router).url).toBe('/auth/callback?code=xyz');
  });

  it('handles the launch addresses and subscribes only once', async () => {
    bridge.commands[DEEP_LINK_CURRENT_COMMAND] = () => ['velmora://auth/callback?code=first'];
    const deepLink = TestBed.inject(DesktopDeepLink);
    await deepLink.initialize();
    await deepLink.initialize();
    await flushPromises(50);
    expect(TestBed.inject(Router).url).toBe('/auth/callback?code=first');
    expect(bridge.count(DEEP_LINK_CURRENT_COMMAND)).toBe(1);
    expect(bridge.listenerCount(DEEP_LINK_EVENT)).toBe(1);
  });

  it.each([
    { name: 'after a sign-out (page loaded at /logout)', start: '/auth/login?returnUrl=%2F' },
    { name: 'after a reload on the sign-in screen', start: '/auth/login?returnUrl=%2Faccount' },
  ])('follows an address at once when the application says the store is open: $name', async ({ start }) => {
    const router = TestBed.inject(Router);
    TestBed.inject(ShelterService).ready.set(false);
    bridge.commands['get_shelter_status'] = () => ({ ready: true });
    await router.navigateByUrl(start);
    const deepLink = TestBed.inject(DesktopDeepLink);
    await deepLink.initialize();
    bridge.emit(DEEP_LINK_EVENT, ['velmora://auth/callback?code=again']);
    await flushPromises(50);
    expect(router.url).toBe('/auth/callback?code=again');
    expect(bridge.count('get_shelter_status')).toBe(1);
  });

  it('holds an address that arrives before the store is open until the onboarding has moved on', async () => {
    const router = TestBed.inject(Router);
    const shelter = TestBed.inject(ShelterService);
    shelter.ready.set(false);
    bridge.commands['get_shelter_status'] = () => ({ ready: false });
    await router.navigateByUrl('/shelter-onboarding?returnUrl=%2Fsettings');
    const deepLink = TestBed.inject(DesktopDeepLink);
    await deepLink.initialize();
    bridge.emit(DEEP_LINK_EVENT, ['velmora://auth/callback?code=early']);
    await flushPromises(50);
    expect(router.url).toBe('/shelter-onboarding?returnUrl=%2Fsettings');

    shelter.ready.set(true);
    TestBed.tick();
    await flushPromises(50);
    expect(router.url).toBe('/shelter-onboarding?returnUrl=%2Fsettings');

    await router.navigateByUrl('/settings');
    await flushPromises(50);
    expect(router.url).toBe('/auth/callback?code=early');
  });
});
