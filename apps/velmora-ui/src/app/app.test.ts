import { Component } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';

import { FakeBridge, flushPromises, rejectWith } from '../testing/fake-bridge';
import { AnalyticsSink } from './analytics/analytics-sink';
import { App, SESSION_EXPIRED_EVENT } from './app';
import { AuthService } from './auth/auth-service';
import { AuthState } from './auth/auth-state';
import { DesktopAuthService } from './auth/desktop-auth-service';
import { StartupState } from './startup/startup-state';

@Component({ template: '' })
class Blank {}

describe('App (pixel-root)', () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    bridge = new FakeBridge({
      get_app_manifest: () => ({ manifest: { version: '0.4.2' }, buildInfo: {} }),
      ovri_ai_warmup: () => null,
      sign_out: () => null,
      get_shelter_status: () => ({ ready: false }),
    }).install();
    TestBed.configureTestingModule({
      providers: [
        provideRouter([{ path: '**', component: Blank }]),
        { provide: AuthService, useExisting: DesktopAuthService },
      ],
    });
  });
  afterEach(() => {
    FakeBridge.uninstall();
    vi.restoreAllMocks();
  });

  function events(): { event: string; properties: Record<string, unknown> }[] {
    return TestBed.inject(AnalyticsSink)
      .records()
      .flatMap((r) => (r.kind === 'event' ? [{ event: r.event, properties: r.properties }] : []));
  }

  it('records the session start and end, and starts the warm-up', async () => {
    const fixture = TestBed.createComponent(App);
    await fixture.whenStable();
    await flushPromises();
    expect(events().filter((e) => e.event === 'app_session_start').map((e) => e.properties['platform'])).toEqual(['desktop']);
    expect(bridge.count('ovri_ai_warmup')).toBe(1);
    expect(bridge.listenerCount(SESSION_EXPIRED_EVENT)).toBe(1);
    expect(document.documentElement.getAttribute('data-theme')).toBe('tarnic-dark');

    fixture.destroy();
    expect(events().filter((e) => e.event === 'app_session_end')).toHaveLength(1);
    expect(bridge.listenerCount(SESSION_EXPIRED_EVENT)).toBe(0);
  });

  it('records the session start with the version the application reports, once it has answered', async () => {
    let answer!: () => void;
    const manifest = new Promise<void>((r) => (answer = r));
    bridge.commands['get_app_manifest'] = () => manifest.then(() => ({ manifest: { version: '0.4.2' }, buildInfo: {} }));
    const fixture = TestBed.createComponent(App);
    await fixture.whenStable();
    await flushPromises();
    expect(events().filter((e) => e.event === 'app_session_start')).toEqual([]);
    answer();
    await flushPromises(20);
    expect(events().filter((e) => e.event === 'app_session_start').map((e) => e.properties['app_version'])).toEqual(['0.4.2']);
    fixture.destroy();
    expect(events().filter((e) => e.event === 'app_session_end').map((e) => e.properties['app_version'])).toEqual(['0.4.2']);
  });

  it.each([
    { name: 'sign_out succeeds', signOut: () => null },
    { name: 'sign_out fails', signOut: rejectWith('Network error: down') },
  ])('an expired session signs out and shows sign-in when $name', async ({ signOut }) => {
    bridge.commands['sign_out'] = signOut;
    TestBed.inject(AuthState).setUser({
      id: 'u1', email: 'a@b.c', handle: 'a', displayName: null, bio: null, avatarUrl: null,
      isEmailVerified: true, createdAt: '2025-01-01', appRole: null,
    });
    const fixture = TestBed.createComponent(App);
    await fixture.whenStable();
    await flushPromises();
    bridge.emit(SESSION_EXPIRED_EVENT);
    await flushPromises(50);
    await fixture.whenStable();
    expect(bridge.count('sign_out')).toBe(1);
    expect(TestBed.inject(AuthState).isAuthenticated()).toBe(false);
    expect(TestBed.inject(Router).url).toBe('/auth/login');
  });

  it('shows the start-up error with Retry instead of a blank window', async () => {
    const startup = TestBed.inject(StartupState);
    startup.error.set('state poisoned');
    const fixture = TestBed.createComponent(App);
    await fixture.whenStable();
    const el: HTMLElement = fixture.nativeElement;
    expect(el.querySelector('[role="alert"]')?.textContent).toContain('Velmora could not reach its secure storage.');
    expect(el.querySelector('router-outlet')).toBeNull();
    (el.querySelector('[role="alert"] button') as HTMLButtonElement).click();
    await flushPromises(20);
    await fixture.whenStable();
    expect(bridge.count('get_shelter_status')).toBe(1);
    expect(el.querySelector('[role="alert"]')).toBeNull();
    expect(el.querySelector('router-outlet')).not.toBeNull();
  });
});
