// Journeys through the built interface in Chromium with the fake application.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeApp, USER } from './support/fake-app.mjs';
import { fakeJourneys } from './support/fake-journeys.mjs';
import { waitUntil } from './support/wait.mjs';

const SIGN_IN_ADDRESS = 'https://id.example.org/login?returnUrl=velmora%3A%2F%2Fauth%2Fcallback&client_id=velmora-app';

let session;
let app;

const ctx = fakeJourneys({
  routes: { 'GET /id/me/context': () => [200, { tenantId: 't1' }] },
  // No token ever reaches the page: not in a reply, the page's storage or its text.
  check: async (shown, fake) => {
    const replies = JSON.stringify(fake.replies);
    assert.deepEqual(fake.replies.flatMap((r) => (r.ok ? tokenKeys(r.value) : [])), [], 'a command reply carried a token');
    for (const secret of fake.secrets()) assert.ok(!replies.includes(secret), `a reply carried ${secret}`);
    const pageState = await shown.page.evaluate(() =>
      JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage }, text: document.body.innerText }),
    );
    for (const secret of fake.secrets()) assert.ok(!pageState.includes(secret), `the page holds ${secret}`);
  },
});

/** Keys anywhere in `value` that name a token. */
function tokenKeys(value) {
  if (value === null || typeof value !== 'object') return [];
  return Object.entries(value).flatMap(([k, v]) => [...(/token/i.test(k) ? [k] : []), ...tokenKeys(v)]);
}

async function start(options, path) {
  app = new FakeApp({ apiUrl: ctx.api.url, ...options });
  // No update on offer: the update toast (with a Retry of its own) comes 5 s after the start, within a slow journey.
  app.overrides['plugin:updater|check'] = () => null;
  session = await ctx.open(app, path);
  return session;
}

describe('keychain onboarding', () => {
  it('first start shows the onboarding, calls nothing until the click, then opens the store', async () => {
    const { page } = await start({ marker: false }, '/');
    await page.getByRole('heading', { name: 'Protect Your Music' }).waitFor();
    const button = page.getByRole('button', { name: 'Grant Keychain Access' });
    await button.waitFor();
    assert.equal(app.count('init_shelter'), 0);
    assert.equal(app.count('is_keychain_authorized'), 1);
    assert.equal(app.count('get_shelter_status'), 1);
    // A fresh launch makes no account command before the store is open.
    const accountCommands = ['is_authenticated', 'get_me', 'refresh_auth', 'exchange_auth_code', 'sign_out'];
    assert.deepEqual(app.names().filter((n) => accountCommands.includes(n)), []);

    await button.click();
    await page.waitForURL((u) => u.pathname === '/auth/login');
    assert.equal(session.path(), '/auth/login?returnUrl=%2Ftools');
    assert.equal(app.count('init_shelter'), 1);
    assert.ok(app.storeOpen);
  });

  it('a later start opens the store without a click and returns to the requested page', async () => {
    app = new FakeApp({ apiUrl: ctx.api.url, marker: true, signedIn: true });
    const letGo = app.hold('init_shelter');
    session = await ctx.open(app, '/settings');
    const { page } = session;
    await page.getByRole('heading', { name: 'Unlocking Your Vault' }).waitFor();
    await page.getByText('Unlocking your vault...').waitFor();
    assert.equal(await page.getByRole('button').count(), 0);
    letGo();
    await page.waitForURL((u) => u.pathname === '/settings');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    assert.equal(app.count('init_shelter'), 1);
  });

  it('a failed opening shows the banner and Try Again, which opens the store', async () => {
    app = new FakeApp({ apiUrl: ctx.api.url, marker: true });
    app.overrides['init_shelter'] = () => {
      throw 'Keychain error: The user name or passphrase you entered is not correct.';
    };
    session = await ctx.open(app, '/tools');
    const { page } = session;
    await page.getByText('Keychain access was denied').waitFor();
    assert.equal(await page.getByText('passphrase you entered').count(), 0, 'the raw error is for the console only');
    await page.getByRole('heading', { name: 'Protect Your Music' }).waitFor();
    delete app.overrides['init_shelter'];
    await page.getByRole('button', { name: 'Try Again' }).click();
    await page.waitForURL((u) => u.pathname === '/auth/login');
  });
});

describe('sign-in and session', () => {
  it('restores a session with one refresh and two get_me', async () => {
    const { page } = await start({ marker: true, signedIn: true, accessExpired: true }, '/account');
    await page.waitForURL((u) => u.pathname === '/account');
    await page.getByText('ada.lovelace@example.org').waitFor();
    assert.equal(app.count('refresh_auth'), 1);
    assert.equal(app.count('get_me'), 2);
    assert.equal(app.count('is_authenticated'), 1);
  });

  it('signs in through the system browser and the velmora://auth/callback address', async () => {
    const { page, emit } = await start({ marker: true }, '/account');
    await page.waitForURL((u) => u.pathname === '/auth/login');
    assert.equal(session.path(), '/auth/login?returnUrl=%2Faccount');
    await page.getByRole('heading', { name: 'Welcome to Velmora' }).waitFor();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    assert.deepEqual(app.opened, [SIGN_IN_ADDRESS]);
    // The address to open by hand, should no browser window have come up.
    assert.equal(await page.getByRole('textbox', { name: 'Sign-in address' }).inputValue(), SIGN_IN_ADDRESS);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).waitFor();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    assert.deepEqual(app.opened, [SIGN_IN_ADDRESS, SIGN_IN_ADDRESS, SIGN_IN_ADDRESS]);

    // Addresses other than the sign-in return address are ignored.
    await emit('deep-link://new-url', ['velmora://logout', 'velmora://settings']);
    await logged('Ignoring an address other than the sign-in return address: velmora://settings');
    assert.equal(new URL(page.url()).pathname, '/auth/login');
    assert.equal(app.count('sign_out'), 0);

    await emit('deep-link://new-url', [`velmora://auth/callback?code=${app.validCode}`]);
    await page.waitForURL((u) => u.pathname === '/account');
    await page.getByText(USER.email).waitFor();
    assert.deepEqual(
      app.calls.filter((c) => c.cmd === 'exchange_auth_code').map((c) => c.args),
      [{ code: app.validCode }],
    );
    assert.equal(await page.evaluate(() => sessionStorage.getItem('velmora_return_url')), null);
  });

  it('a sign-in address present at launch waits for the store, then signs in', async () => {
    app = new FakeApp({ apiUrl: ctx.api.url, marker: true, launchUrls: [`velmora://auth/callback?code=one-time-code-42`] });
    // The first update check comes a few seconds after the onboarding; it is not what this journey is about.
    app.overrides['plugin:updater|check'] = () => null;
    const letGo = app.hold('init_shelter');
    session = await ctx.open(app, '/');
    const { page } = session;
    await page.getByRole('heading', { name: 'Unlocking Your Vault' }).waitFor();
    // The launch address has asked whether the store is open (beside the start-up's own question) and waits.
    await waitUntil(() => app.replies.filter((r) => r.cmd === 'get_shelter_status').length >= 2);
    assert.equal(app.count('exchange_auth_code'), 0, 'the code was sent before the store was open');
    letGo();
    await page.getByRole('heading', { name: 'Tools' }).waitFor();
    assert.equal(session.path(), '/tools');
    assert.equal(app.count('exchange_auth_code'), 1);
    const names = app.names();
    assert.ok(names.indexOf('init_shelter') < names.indexOf('exchange_auth_code'));
    assert.deepEqual(app.replies.filter((r) => !r.ok), [], 'a command failed');
  });

  it('"auth:session-expired" leads back to sign-in, also when sign_out fails', async () => {
    const { page, emit } = await start({ marker: true, signedIn: true }, '/tools');
    await page.getByRole('heading', { name: 'Tools' }).waitFor();
    app.overrides['sign_out'] = () => {
      throw 'Network error: connection refused';
    };
    await emit('auth:session-expired');
    await page.waitForURL((u) => u.pathname === '/auth/login');
    assert.equal(app.count('sign_out'), 1);
    await page.getByRole('heading', { name: 'Welcome to Velmora' }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Tools' }).count(), 0);
  });

  it('a rejected get_shelter_status shows an error with Retry', async () => {
    app = new FakeApp({ apiUrl: ctx.api.url, marker: false });
    app.overrides['get_shelter_status'] = () => {
      throw 'Shelter state unavailable';
    };
    session = await ctx.open(app, '/');
    const { page } = session;
    await page.getByText('Velmora could not reach its secure storage.').waitFor();
    delete app.overrides['get_shelter_status'];
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('heading', { name: 'Protect Your Music' }).waitFor();
  });
});

/** Waits until the page has logged a line containing `text`. */
function logged(text, deadlineMs = 10000) {
  return waitUntil(() => session.consoleLines.some((l) => l.includes(text)), deadlineMs, `the page never logged "${text}"`);
}

describe('sign-in on roads that skip the onboarding', () => {
  it('signs in after a reload on the sign-in screen', async () => {
    const { page, emit } = await start({ marker: true }, '/account');
    await page.waitForURL((u) => u.pathname === '/auth/login');
    await page.reload();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    await emit('deep-link://new-url', [`velmora://auth/callback?code=${app.validCode}`]);
    await page.waitForURL((u) => u.pathname === '/account');
    await page.getByText(USER.email).waitFor();
    assert.equal(app.count('exchange_auth_code'), 1);
  });

  it('ignores launch addresses when the page starts at /logout, then signs out', async () => {
    app = new FakeApp({
      apiUrl: ctx.api.url,
      marker: true,
      storeOpen: true,
      signedIn: true,
      launchUrls: [`velmora://auth/callback?code=one-time-code-42`],
    });
    const letGo = app.hold('sign_out');
    session = await ctx.open(app, '/logout');
    const { page } = session;
    await page.getByText('Signing out...').waitFor();
    await logged('Ignoring launch addresses on /logout');
    letGo();
    await page.getByRole('heading', { name: 'Welcome to Velmora' }).waitFor();
    assert.equal(session.path(), '/auth/login');
    assert.equal(app.count('sign_out'), 1);
    assert.equal(app.count('exchange_auth_code'), 0);
    assert.equal(app.tokens, null);
  });

  it('a second callback address while the callback screen shows its error signs in', async () => {
    const { page, emit } = await start({ marker: true }, '/settings');
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await emit('deep-link://new-url', ['velmora://auth/callback?code=spent-code']);
    await page.getByText('Failed to complete authentication. Please try again.').waitFor();
    await emit('deep-link://new-url', [`velmora://auth/callback?code=${app.validCode}`]);
    await page.waitForURL((u) => u.pathname === '/settings');
    assert.deepEqual(
      app.calls.filter((c) => c.cmd === 'exchange_auth_code').map((c) => c.args.code),
      ['spent-code', app.validCode],
    );
  });

  it('without a browser, or with one that ends at once, shows why and the address to open by hand', async () => {
    const { page, emit } = await start({ marker: true }, '/account');
    app.overrides['plugin:opener|open_url'] = ({ url }) => {
      throw `Failed to open url ${url}: no application is registered to open this address`;
    };
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    const alert = page.getByRole('alert');
    await alert.getByText('Failed to open browser for login. Please try again.').waitFor();
    await alert.getByText('Reason: no application is registered to open this address').waitFor();
    await page.getByText('Open this address in a web browser yourself to finish signing in:').waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Sign-in address' }).inputValue(), SIGN_IN_ADDRESS);
    assert.deepEqual(await page.getByRole('button').allInnerTexts(), ['Retry', 'Copy', 'Cancel']);

    // A browser starts, then gives up: the waiting screen turns into the same help.
    delete app.overrides['plugin:opener|open_url'];
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    const reason = 'Chromium closed right after it started (exit status 1). You are running as the root user, and many browsers refuse to run as root.';
    await emit('opener://launch-failed', { url: SIGN_IN_ADDRESS, app: 'Chromium', exitStatus: 1, reason });
    await alert.getByText(`Reason: ${reason}`).waitFor();
    assert.equal(await page.getByText('Complete sign-in in your browser').count(), 0);
    assert.equal(await page.getByRole('textbox', { name: 'Sign-in address' }).inputValue(), SIGN_IN_ADDRESS);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);

    // The address opened elsewhere still signs in through the return address.
    await emit('deep-link://new-url', [`velmora://auth/callback?code=${app.validCode}`]);
    await page.waitForURL((u) => u.pathname === '/account');
    await page.getByText(USER.email).waitFor();
  });

  it('says that sign-in is not configured when the application names no identity site', async () => {
    const { page } = await start({ marker: true, identityUrl: null }, '/');
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Sign-in is not configured: this installation has no Tarnic ID address.').waitFor();
    assert.deepEqual(app.opened, []);
  });
});

describe('tools and account screens', () => {
  it('the tools list opens the stem tool; the account screen shows the profile', async () => {
    const { page } = await start({ marker: true, signedIn: true }, '/');
    await page.getByRole('heading', { name: 'Tools' }).waitFor();
    await page.getByText('Audio processing and creative tools').waitFor();
    await page.getByRole('heading', { name: 'Tessel' }).waitFor();
    await page.getByRole('button', { name: 'Open' }).click();
    await page.waitForURL((u) => u.pathname === '/tools/tessel');

    await page.goto(ctx.harness.baseUrl + '/account');
    await page.getByRole('heading', { name: 'Account' }).waitFor();
    const rows = await page.locator('dl').evaluate((dl) =>
      Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent.trim(), dt.nextElementSibling.textContent.replace(/\s+/g, ' ').trim()])),
    );
    assert.deepEqual(rows, {
      'Display Name': 'Ada Lovelace',
      Handle: '@ada',
      Email: 'ada.lovelace@example.org Verified',
      Role: 'User',
      'Member Since': 'Jan 2, 2025',
    });
    const links = await page.locator('a[target="_blank"]').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(links, ['https://id.example.org/profile/edit', 'https://id.example.org/profile/security']);
  });

  it('an account whose creation date cannot be read still shows, with the date unknown', async () => {
    const { page } = await start({ marker: true, signedIn: true, user: { ...USER, createdAt: 'not a date' } }, '/account');
    await page.getByText(USER.email).waitFor();
    await page.locator('dd', { hasText: 'Unknown' }).waitFor();
  });

});

describe('developer tools in the context menu', () => {
  for (const [role, offered] of [['admin', true], ['user', false]]) {
    it(`${role}: Inspect Element ${offered ? 'offered' : 'not offered'}`, async () => {
      const { page } = await start({ marker: true, signedIn: true, user: { ...USER, appRole: role } }, '/tools');
      await page.getByRole('heading', { name: 'Tools' }).waitFor();
      await page.getByRole('heading', { name: 'Tools' }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Reload' }).waitFor();
      assert.equal(await page.getByRole('menuitem', { name: 'Inspect Element' }).count(), offered ? 1 : 0);
    });
  }
});
