// Browser tests: Debian's Chromium through playwright-core, the built interface
// on 127.0.0.1 and the fake application behind window.__VELMORA__.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, afterEach, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { startStaticServer } from './static-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.VELMORA_UI_DIST ?? join(here, '..', '..', 'dist', 'e2e', 'browser');
const SHIM = join(here, 'fake-bridge-page.js');

/**
 * The policy the desktop shell sends with the page, with the storage origins
 * it adds from VELMORA_STORAGE_ORIGINS (the same text as the application's
 * content security policy, apps/velmora-app/src/lib/app_context.cpp).
 */
export function pagePolicy(storageOrigins = []) {
  const extra = storageOrigins.map((o) => ' ' + o).join('');
  return (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
    `img-src 'self' data: blob: velmora-asset:${extra}; media-src 'self' blob: velmora-asset:${extra}; ` +
    `font-src 'self' data:; connect-src 'self' velmora-asset:${extra}; object-src 'none'; base-uri 'self'; ` +
    `frame-ancestors 'none'; frame-src 'self'${extra}`
  );
}

/**
 * Fails when a request of the page went anywhere but the harness's own
 * server, a data: address or an address that starts with one of `allowed`.
 */
export function assertStayedLocal(harness, session, allowed = []) {
  const local = [harness.baseUrl + '/', 'data:', ...allowed];
  const outside = session.requests.filter((u) => !local.some((start) => u.startsWith(start)));
  assert.deepEqual(outside, [], 'requests that left 127.0.0.1');
}

/** Fails when the page threw an error nothing caught. */
export function assertNoPageErrors(session) {
  assert.deepEqual(session.consoleLines.filter((l) => l.startsWith('pageerror')), [], 'page errors');
}

/**
 * `storageOrigins`: origins of signed storage the page may reach (as the
 * shell's setting adds them); `chromiumArgs`: more browser flags (fake media
 * devices, say).
 */
export async function startHarness({ storageOrigins = [], chromiumArgs = [] } = {}) {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`Build the interface first (ng build --output-path=dist/e2e): ${DIST}`);
  const server = await startStaticServer(DIST, { 'Content-Security-Policy': pagePolicy(storageOrigins) });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      // Outside hosts do not resolve: nothing can leave 127.0.0.1 even by mistake.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      ...chromiumArgs,
    ],
  });
  return {
    baseUrl: server.url,
    /** `contextOptions` go to the browser context (`permissions: ['microphone']`, say). */
    async open(app, path, contextOptions = {}) {
      // One time zone and locale, so dates read the same on every machine.
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'UTC', locale: 'en-US', ...contextOptions });
      const requests = [];
      context.on('request', (r) => requests.push(r.url()));
      const page = await context.newPage();
      const consoleLines = [];
      page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
      page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
      await page.exposeFunction('__fakeInvoke', async (cmd, argsJson) => JSON.stringify(await app.invoke(cmd, JSON.parse(argsJson))));
      await page.addInitScript({ path: SHIM });
      const emit = (event, payload = null) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]);
      // An application that sends events of its own (the real one) gets the page's emitter.
      app.attach?.(emit);
      // An application that streams through the page's channels gets the page's sender.
      app.attachChannels?.((ref, message) => page.evaluate(([r, m]) => window.__fakeChannel(r, m), [ref, message]));
      await page.goto(server.url + path);
      return {
        page,
        requests,
        consoleLines,
        emit,
        context,
        /** Another page in the same context (its storage and browser database), wired the same way. */
        newPage: async (next) => {
          const other = await context.newPage();
          other.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
          other.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
          await other.exposeFunction('__fakeInvoke', async (cmd, argsJson) => JSON.stringify(await app.invoke(cmd, JSON.parse(argsJson))));
          await other.addInitScript({ path: SHIM });
          await other.goto(server.url + next);
          return other;
        },
        path: () => new URL(page.url()).pathname + new URL(page.url()).search,
        close: async () => {
          app.detach?.();
          await context.close();
        },
      };
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * Registers the hooks of a file of journeys on `ctx`, the file's journey
 * state (made before, so the hooks can fill it). Before the first journey:
 * `setUp()`, then one harness for the file (`harness` gives its options, or
 * a function that makes them after `setUp`); nothing of this when `skip`.
 * After each journey: `check(session, app)` for every page the journey opened
 * through `ctx.open`, then the close of those pages and of their
 * applications (and of those given to `ctx.track`), then `cleanUp()`. After
 * the last journey: the harness closes, then `tearDown()`.
 */
export function journeyHooks(ctx, {
  setUp = () => undefined,
  harness = {},
  skip = false,
  check = () => undefined,
  cleanUp = () => undefined,
  tearDown = () => undefined,
} = {}) {
  Object.assign(ctx, { harness: null, opened: [] });
  /** Closes `app` after the journey, also when no page opened on it; gives `app`. */
  ctx.track = (app) => {
    ctx.opened.push({ app, session: null });
    return app;
  };
  /** Opens `path` on `app` in a new browser context; the hooks check and close both after the journey. */
  ctx.open = async (app, path, contextOptions) => {
    const entry = { app, session: null };
    ctx.opened.push(entry);
    entry.session = await ctx.harness.open(app, path, contextOptions);
    return entry.session;
  };
  before(async () => {
    if (skip) return;
    await setUp();
    ctx.harness = await startHarness(typeof harness === 'function' ? harness() : harness);
  });
  after(async () => {
    await ctx.harness?.close();
    await tearDown();
  });
  afterEach(async () => {
    const opened = ctx.opened.splice(0);
    try {
      for (const { app, session } of opened) if (session) await check(session, app);
    } finally {
      for (const { session } of opened) await session?.close().catch(() => undefined);
      for (const app of new Set(opened.map((o) => o.app))) await app.close?.();
      await cleanUp();
    }
  });
  return ctx;
}
