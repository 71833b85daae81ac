// Shared set-up of journeys on a fake application: one browser and one fake
// web API (`routes`) for the file, and after each journey the checks that no
// request left 127.0.0.1 and that the page raised no error, then the file's
// own `check(session, app)`.
import { startFakeApi } from './fake-api.mjs';
import { assertNoPageErrors, assertStayedLocal, journeyHooks } from './harness.mjs';

/**
 * Registers the file's hooks and gives the journey state: `ctx.api` (its
 * `url` for the fake application, its `requests`), `ctx.harness`, and
 * `ctx.open(app, path)`, which opens the page on a fake application made by
 * the journey; the page and the application are closed after it.
 */
export function fakeJourneys({ routes = {}, check = () => undefined } = {}) {
  const ctx = { api: null };
  journeyHooks(ctx, {
    setUp: async () => {
      ctx.api = await startFakeApi(routes);
    },
    check: async (session, app) => {
      assertStayedLocal(ctx.harness, session);
      assertNoPageErrors(session);
      await check(session, app);
    },
    tearDown: async () => {
      await ctx.api?.close();
    },
  });
  return ctx;
}
