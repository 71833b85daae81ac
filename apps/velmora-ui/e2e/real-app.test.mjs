// Journeys through the built interface in Chromium with the real application
// (build/bin/velmora-invoke) behind the bridge and the web API faked on
// 127.0.0.1: the token checks read what the application itself sent the page.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { IDENTITY_USER } from './support/fake-identity.mjs';
import { realJourneys, skipWithoutProgram as skip } from './support/real-journeys.mjs';

// Every journey here signs in: without issued tokens the checks after each journey would compare against nothing.
const ctx = realJourneys({ check: () => assert.ok(ctx.identity.issued.length > 0, 'the web API issued no token') });

/** The real application with the fake identity service (two one-time codes) and `routes` of the web API. */
function start(path, options = {}) {
  return ctx.start(path, { codes: ['one-time-code-42', 'second-code-43'], ...options });
}

/** Waits until the web API has seen `count` requests of `key` ("METHOD /path"). */
async function apiSaw(key, count = 1, deadlineMs = 10000) {
  const end = Date.now() + deadlineMs;
  const seen = () => ctx.api.requests.filter((r) => `${r.method} ${new URL(r.url, 'http://x').pathname}` === key).length;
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
    assert.equal(ctx.session.path(), '/auth/login?returnUrl=%2Faccount');
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Complete sign-in in your browser').waitFor();
    // The identity site's address is the application's setting.
    assert.deepEqual(ctx.app.opened, [`${ctx.api.url}/identity/login?returnUrl=velmora%3A%2F%2Fauth%2Fcallback&client_id=velmora-app`]);

    await emit('deep-link://new-url', ['velmora://auth/callback?code=one-time-code-42']);
    await page.waitForURL((u) => u.pathname === '/account');
    await page.getByText(IDENTITY_USER.email).waitFor();
    const exchange = ctx.api.requests.find((r) => r.url === '/id/auth/exchange');
    assert.deepEqual(JSON.parse(exchange.body), { client_id: 'velmora-app', code: 'one-time-code-42' });

    // One call through the service-API tunnel command: the application adds the bearer token, the page gets none.
    ctx.api.requests.length = 0;
    const reply = await page.evaluate(() =>
      window.__VELMORA__.invoke('api_request', { method: 'GET', path: '/id/me', body: null }),
    );
    assert.deepEqual(reply, { status: 200, body: IDENTITY_USER });
    await apiSaw('GET /id/me');
    const me = ctx.api.requests.find((r) => new URL(r.url, ctx.api.url).pathname === '/id/me');
    assert.ok(ctx.identity.issued.includes(me.auth.slice('Bearer '.length)), 'the request carried no issued token');
  });

  it('signs out through the sign-out screen and signs in again', async () => {
    const { page, emit } = await start('/');
    await page.getByRole('button', { name: 'Grant Keychain Access' }).click();
    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await emit('deep-link://new-url', ['velmora://auth/callback?code=one-time-code-42']);
    await page.getByRole('heading', { name: 'Tools' }).waitFor();

    // "Sign out" in the user menu opens the sign-out screen at /logout.
    const letGo = ctx.app.hold('sign_out');
    await page.getByRole('button', { name: 'User menu' }).click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByText('Signing out...').waitFor();
    letGo();
    await page.getByRole('heading', { name: 'Welcome to Velmora' }).waitFor();
    assert.equal(ctx.session.path(), '/auth/login');
    await apiSaw('POST /id/auth/logout');
    assert.deepEqual(await page.evaluate(() => window.__VELMORA__.invoke('is_authenticated')), false);

    await page.getByRole('button', { name: 'Continue with Tarnic ID' }).click();
    await page.getByText('Waiting for authentication...').waitFor();
    await emit('deep-link://new-url', ['velmora://auth/callback?code=second-code-43']);
    await page.getByRole('heading', { name: 'Tools' }).waitFor();
    assert.equal(ctx.session.path(), '/tools');
    assert.equal(ctx.app.count('exchange_auth_code'), 2);
    assert.deepEqual(
      ctx.app.replies.filter((r) => r.cmd === 'exchange_auth_code').map((r) => r.value),
      [IDENTITY_USER, IDENTITY_USER],
    );
  });
});
