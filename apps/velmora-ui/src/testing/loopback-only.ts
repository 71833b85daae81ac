// Unit tests never leave this machine: a request from the code under test to
// any host but the loopback addresses is refused before it is sent, and the
// test that made it fails naming it. Tests that need answers stub them (the
// fake bridge, HttpTestingController) or serve them on 127.0.0.1.
import { afterEach } from 'vitest';

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
const refused: string[] = [];

/** Records and refuses `url` when it names a host off this machine. */
function guard(url: string | URL): void {
  let parsed: URL;
  try {
    parsed = new URL(String(url), globalThis.location?.href);
  } catch {
    return;
  }
  if (!/^(https?|wss?):$/.test(parsed.protocol) || LOOPBACK.has(parsed.hostname)) return;
  refused.push(parsed.href);
  throw new Error(`unit tests may not reach ${parsed.host}: stub the request (${parsed.href})`);
}

const open = XMLHttpRequest.prototype.open as (this: XMLHttpRequest, ...args: unknown[]) => void;
XMLHttpRequest.prototype.open = function (this: XMLHttpRequest, ...args: unknown[]) {
  guard(args[1] as string | URL);
  return open.apply(this, args);
} as typeof XMLHttpRequest.prototype.open;

for (const scope of new Set([globalThis, globalThis.window].filter(Boolean))) {
  const fetch = scope.fetch?.bind(scope);
  if (!fetch) continue;
  scope.fetch = ((input: RequestInfo | URL, init?: RequestInit) => {
    try {
      guard(input instanceof Request ? input.url : input);
    } catch (e) {
      return Promise.reject(e);
    }
    return fetch(input, init);
  }) as typeof fetch;
}

if (typeof WebSocket === 'function') {
  const Native = WebSocket;
  globalThis.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      guard(url);
      super(url, protocols);
    }
  } as typeof WebSocket;
}

/** The addresses refused since the last call (for the guard's own test). */
export function takeRefused(): string[] {
  return refused.splice(0);
}

afterEach(() => {
  const seen = takeRefused();
  if (seen.length) throw new Error(`the test reached for hosts off this machine:\n${seen.join('\n')}`);
});
