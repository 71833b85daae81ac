import { provideHttpClient } from '@angular/common/http';
import { provideHttpClientTesting } from '@angular/common/http/testing';
import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { FakeBridge } from '../testing/fake-bridge';
import { testUser } from '../testing/test-user';
import { routes } from './app.routes';
import { AuthService } from './auth/auth-service';
import { AuthState } from './auth/auth-state';
import { DesktopAuthService } from './auth/desktop-auth-service';
import { ShelterService } from './shelter/shelter-service';

const USER = testUser();

describe('route table', () => {
  beforeEach(() => {
    // The onboarding screen probes the keychain when it opens: keep it waiting.
    new FakeBridge({ is_keychain_authorized: () => false }).install();
    TestBed.configureTestingModule({
      // The screens behind the guards load their data: held unanswered, it stays here.
      providers: [
        provideRouter(routes),
        provideHttpClient(),
        provideHttpClientTesting(),
        { provide: AuthService, useExisting: DesktopAuthService },
      ],
    });
  });
  afterEach(() => FakeBridge.uninstall());

  it.each([
    { name: 'store closed: any address goes to the onboarding', ready: false, signedIn: true, url: '/settings', expected: '/shelter-onboarding?returnUrl=%2Fsettings' },
    { name: 'store closed: the root, after its redirect', ready: false, signedIn: false, url: '/', expected: '/shelter-onboarding?returnUrl=%2Ftools' },
    { name: 'store closed wins over signed out', ready: false, signedIn: false, url: '/tools/tessel', expected: '/shelter-onboarding?returnUrl=%2Ftools%2Ftessel' },
    { name: 'signed out: to sign-in with returnUrl', ready: true, signedIn: false, url: '/settings', expected: '/auth/login?returnUrl=%2Fsettings' },
    { name: 'signed out: query kept in returnUrl', ready: true, signedIn: false, url: '/sparks?x=1', expected: '/auth/login?returnUrl=%2Fsparks%3Fx%3D1' },
    { name: 'signed in: root lands on tools', ready: true, signedIn: true, url: '/', expected: '/tools' },
    { name: 'signed in: local-stems lands on tessel', ready: true, signedIn: true, url: '/tools/local-stems', expected: '/tools/tessel' },
    { name: 'signed in: unknown address lands on coming-soon', ready: true, signedIn: true, url: '/no/such/screen', expected: '/coming-soon' },
    { name: 'signed in: account', ready: true, signedIn: true, url: '/account', expected: '/account' },
    { name: 'signed in: spark detail', ready: true, signedIn: true, url: '/sparks/s1', expected: '/sparks/s1' },
    { name: 'unguarded: sign-in screen', ready: false, signedIn: false, url: '/auth/login', expected: '/auth/login' },
    { name: 'unguarded: callback', ready: false, signedIn: false, url: '/auth/callback?error=x', expected: '/auth/callback?error=x' },
    { name: 'unguarded: onboarding', ready: false, signedIn: false, url: '/shelter-onboarding', expected: '/shelter-onboarding' },
  ])('$name', async ({ ready, signedIn, url, expected }) => {
    TestBed.inject(ShelterService).ready.set(ready);
    if (signedIn) TestBed.inject(AuthState).setUser(USER);
    const harness = await RouterTestingHarness.create();
    await harness.navigateByUrl(url);
    expect(TestBed.inject(Router).url).toBe(expected);
  });

  it('guards the children of an open layout once the user signs out', async () => {
    TestBed.inject(ShelterService).ready.set(true);
    const auth = TestBed.inject(AuthState);
    auth.setUser(USER);
    const harness = await RouterTestingHarness.create();
    await harness.navigateByUrl('/tools');
    auth.clearUser();
    await harness.navigateByUrl('/account');
    expect(TestBed.inject(Router).url).toBe('/auth/login?returnUrl=%2Faccount');
  });
});
