// Shared set-up of journeys that run the real application behind the page:
// one browser for the file, and after each journey the checks that no request
// left 127.0.0.1 and no issued token reached the page, then the clean-up.
import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';

import { startFakeApi } from './fake-api.mjs';
import { FakeIdentity } from './fake-identity.mjs';
import { startHarness } from './harness.mjs';
import { RealApp, velmoraInvokePath } from './real-app.mjs';

/** False when velmora-invoke is built, else why the journeys skip. */
export const skipWithoutProgram = velmoraInvokePath()
  ? false
  : 'build/bin/velmora-invoke is not built (cmake --build build --target velmora-invoke)';

/**
 * `reason` as a skip when the journeys run by hand; under CTest (which sets
 * VELMORA_INVOKE) every journey must run, so the file fails with it instead.
 */
export function missingUnderCTest(reason) {
  if (process.env.VELMORA_INVOKE) throw new Error(`${reason}: under CTest every journey must run`);
  return reason;
}

/**
 * Registers the file's hooks and gives the journey state: `start(path, options)`
 * opens the page on a new real application; `cleanups` run after each journey.
 */
export function realJourneys() {
  const ctx = { harness: null, identity: null, api: null, app: null, session: null, cleanups: [] };

  ctx.start = async (path, { routes = {}, user, ...options } = {}) => {
    ctx.identity = new FakeIdentity(user ? { user } : {});
    ctx.api = await startFakeApi({ ...ctx.identity.routes(), ...routes });
    ctx.app = await RealApp.start({
      apiUrl: ctx.api.url,
      identityUrl: `${ctx.api.url}/identity`,
      secrets: () => ctx.identity.issued,
      ...options,
    });
    ctx.session = await ctx.harness.open(ctx.app, path);
    return ctx.session;
  };

  before(async () => {
    if (!skipWithoutProgram) ctx.harness = await startHarness();
  });
  after(async () => {
    await ctx.harness?.close();
  });
  afterEach(async () => {
    try {
      if (!ctx.session) return;
      const outside = ctx.session.requests.filter((u) => !u.startsWith(ctx.harness.baseUrl + '/') && !u.startsWith('data:'));
      assert.deepEqual(outside, [], 'requests that left 127.0.0.1');
      const seen = JSON.stringify([ctx.app.replies, ctx.app.events]);
      for (const secret of ctx.app.secrets()) assert.ok(!seen.includes(secret), 'a token reached the page');
    } finally {
      await ctx.session?.close();
      await ctx.app?.close();
      await ctx.api?.close();
      for (const cleanup of ctx.cleanups.splice(0)) await cleanup();
      ctx.session = ctx.app = ctx.api = null;
    }
  });
  return ctx;
}
