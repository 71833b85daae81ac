// Journeys through the built interface in Chromium with the real application
// (build/bin/velmora-invoke) behind the bridge and the web API faked on
// 127.0.0.1: the token checks read what the application itself sent the page.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';

import { startFakeApi } from './support/fake-api.mjs';
import { FakeIdentity, IDENTITY_USER } from './support/fake-identity.mjs';
import { startHarness } from './support/harness.mjs';
import { RealApp, velmoraInvokePath } from './support/real-app.mjs';

const program = velmoraInvokePath();
const skip = program ? false : 'build/bin/velmora-invoke is not built (cmake --build build --target velmora-invoke)';

let harness;
let identity;
let api;
let app;
let session;

before(async () => {
  if (skip) return;
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

afterEach(async () => {
  try {
    if (!session) return;
    // No request of the page leaves 127.0.0.1.
    const outside = session.requests.filter((u) => !u.startsWith(harness.baseUrl + '/') && !u.startsWith('data:'));
    assert.deepEqual(outside, [], 'requests that left 127.0.0.1');
    // The web API issued tokens to the application; none reached the page.
    // Every journey here signs in: without issued tokens the checks below would compare against nothing.
    assert.ok(identity.issued.length > 0, 'the web API issued no token');
    const replies = JSON.stringify(app.replies);
    const events = JSON.stringify(app.events);
    const pageState = await session.page.evaluate(() =>
      JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage }, text: document.body.innerText }),
    );
    for (const secret of app.secrets()) {
      assert.ok(!replies.includes(secret), 'a command reply carried a token');
      assert.ok(!events.includes(secret), 'an event carried a token');
      assert.ok(!pageState.includes(secret), 'the page holds a token');
    }
  } finally {
    await session?.close();
    await app?.close();
    await api?.close();
    session = app = api = undefined;
  }
});

/** The real application with the fake identity service and `routes` of the web API. */
async function start(path, { routes = {}, ...options } = {}) {
  identity = new FakeIdentity({ codes: ['one-time-code-42', 'second-code-43'] });
  api = await startFakeApi({ ...identity.routes(), ...routes });
  app = await RealApp.start({ apiUrl: api.url, identityUrl: `${api.url}/identity`, secrets: () => identity.issued, ...options });
  session = await harness.open(app, path);
  return session;
}

/** Waits until the web API has seen `count` requests of `key` ("METHOD /path"). */
async function apiSaw(key, count = 1, deadlineMs = 10000) {
  const end = Date.now() + deadlineMs;
  const seen = () => api.requests.filter((r) => `${r.method} ${new URL(r.url, 'http://x').pathname}` === key).length;
  while (seen() < count) {
    if (Date.now() > end) throw new Error(`the web API saw ${seen()} of ${count} ${key}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

describe('with the real application', { skip }, () => {
  it('opens the store, signs in through the callback address and reaches the web API with the token', async () => {
    const { page, emit } = await start('/account');
    await page.getByRole('button', { name: 'Grant Keychain Access' }).click();
    await page.waitForURL((u) => u.pathname === '/auth/login');
    assert.equal(session.path(), '/auth/login?returnUrl=%2Faccount');
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    // The identity site's address is the application's setting.
    assert.deepEqual(app.opened, [`${api.url}/identity/login?returnUrl=velmora%3A%2F%2Fauth%2Fcallback&client_id=velmora-app`]);

    await emit('deep-link://new-url', ['velmora://auth/callback?code=one-time-code-42']);
    await page.waitForURL((u) => u.pathname === '/account');
    await page.getByText(IDENTITY_USER.email).waitFor();
    const exchange = api.requests.find((r) => r.url === '/id/auth/exchange');
    assert.deepEqual(JSON.parse(exchange.body), { client_id: 'velmora-app', code: 'one-time-code-42' });

    // One call through the service-API tunnel command: the application adds the bearer token, the page gets none.
    api.requests.length = 0;
    const reply = await page.evaluate(() =>
      window.__VELMORA__.invoke('api_request', { method: 'GET', path: '/id/me', body: null }),
    );
    assert.deepEqual(reply, { status: 200, body: IDENTITY_USER });
    await apiSaw('GET /id/me');
    const me = api.requests.find((r) => new URL(r.url, api.url).pathname === '/id/me');
    assert.ok(identity.issued.includes(me.auth.slice('Bearer '.length)), 'the request carried no issued token');
  });

  it('signs out through the sign-out screen and signs in again', async () => {
    const { page, emit } = await start('/');
    await page.getByRole('button', { name: 'Grant Keychain Access' }).click();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await emit('deep-link://new-url', ['velmora://auth/callback?code=one-time-code-42']);
    await page.getByRole('heading', { name: 'Tools' }).waitFor();

    // "Sign out" in the user menu opens the sign-out screen at /logout.
    const letGo = app.hold('sign_out');
    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByText('Signing out...').waitFor();
    letGo();
    await page.getByRole('heading', { name: 'Welcome to Velmora' }).waitFor();
    assert.equal(session.path(), '/auth/login');
    await apiSaw('POST /id/auth/logout');
    assert.deepEqual(await page.evaluate(() => window.__VELMORA__.invoke('is_authenticated')), false);

    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Waiting for authentication...').waitFor();
    await emit('deep-link://new-url', ['velmora://auth/callback?code=second-code-43']);
    await page.getByRole('heading', { name: 'Tools' }).waitFor();
    assert.equal(session.path(), '/tools');
    assert.equal(app.count('exchange_auth_code'), 2);
    assert.deepEqual(
      app.replies.filter((r) => r.cmd === 'exchange_auth_code').map((r) => r.value),
      [IDENTITY_USER, IDENTITY_USER],
    );
  });
});
