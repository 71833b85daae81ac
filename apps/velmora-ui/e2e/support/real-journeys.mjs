// Shared set-up of journeys that run the real application behind the page:
// one browser for the file, and after each journey the checks that no request
// left 127.0.0.1 and no issued token reached the page, then the clean-up.
import assert from 'node:assert/strict';

import { startFakeApi } from './fake-api.mjs';
import { FakeIdentity } from './fake-identity.mjs';
import { assertStayedLocal, journeyHooks } from './harness.mjs';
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

/** Fails when a token `app` holds reached the page: in a reply, an event, the page's storage or its text. */
async function assertNoTokenShown(session, app) {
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
}

/**
 * Registers the file's hooks and gives the journey state: `start(path,
 * options)` opens the page on a new real application behind the fake
 * identity service (`user`, one-time `codes`) and web API (`routes`);
 * `open(app, path)` opens it on an application the journey started itself
 * (give that to `track` first). After each journey: the checks above, then
 * the file's own `check(session, app)`, then `cleanups`.
 */
export function realJourneys({ check = () => undefined } = {}) {
  const ctx = { identity: null, api: null, app: null, session: null, cleanups: [] };
  journeyHooks(ctx, {
    skip: !!skipWithoutProgram,
    check: async (session, app) => {
      assertStayedLocal(ctx.harness, session);
      await assertNoTokenShown(session, app);
      await check(session, app);
    },
    cleanUp: async () => {
      await ctx.api?.close();
      for (const cleanup of ctx.cleanups.splice(0)) await cleanup();
      ctx.session = ctx.app = ctx.api = ctx.identity = null;
    },
  });

  ctx.start = async (path, { routes = {}, user, codes, ...options } = {}) => {
    ctx.identity = new FakeIdentity({ ...(user ? { user } : {}), ...(codes ? { codes } : {}) });
    ctx.api = await startFakeApi({ ...ctx.identity.routes(), ...routes });
    ctx.app = ctx.track(
      await RealApp.start({
        apiUrl: ctx.api.url,
        identityUrl: `${ctx.api.url}/identity`,
        secrets: () => ctx.identity.issued,
        ...options,
      }),
    );
    ctx.session = await ctx.open(ctx.app, path);
    return ctx.session;
  };
  return ctx;
}
