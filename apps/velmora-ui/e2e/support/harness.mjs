// Browser tests: Debian's Chromium through playwright-core, the built interface
// on 127.0.0.1 and the fake application behind window.__VELMORA__.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { startStaticServer } from './static-server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.VELMORA_UI_DIST ?? join(here, '..', '..', 'dist', 'e2e', 'browser');
const SHIM = join(here, 'fake-bridge-page.js');

export async function startHarness() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`Build the interface first (ng build --output-path=dist/e2e): ${DIST}`);
  const server = await startStaticServer(DIST);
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
    ],
  });
  return {
    baseUrl: server.url,
    async open(app, path) {
      // One time zone and locale, so dates read the same on every machine.
      const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'UTC', locale: 'en-US' });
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
