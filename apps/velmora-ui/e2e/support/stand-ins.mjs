// Stand-ins for the maker's services, on one HTTP server on 127.0.0.1: the
// identity site's sign-in page (its link carries a fresh one-time code back to
// velmora://auth/callback), the web API the application calls (account,
// permissions, context, quota, signed model addresses) and the model files
// themselves. Used by the real-application journeys and by
// scripts/run-with-stand-ins.sh, which keeps the port and the tokens in a
// file across restarts (`stateFile`), so a restart keeps the user signed in.
import { createReadStream, existsSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';

import { FakeIdentity } from './fake-identity.mjs';

export const STAND_IN_USER = {
  id: '0190f2a4-7c1e-7b3a-9d2e-5f6a7b8c9d0e',
  email: 'try@velmora.invalid',
  handle: 'try',
  displayName: 'Stand-in User',
  bio: null,
  avatarUrl: null,
  isEmailVerified: true,
  createdAt: '2025-01-02T03:04:05Z',
  appRole: 'user',
};

const PERMISSIONS = [{ action: 'read', subject: 'VelTool' }];

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** `text` as one word of a POSIX shell command line. */
export function shellWord(text) {
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

const digest = (text) => createHash('sha256').update(text).digest('hex');

/**
 * A set of tokens (or one-time codes) that stores only their SHA-256 digests
 * and calls `changed` after every change, so that it can be written to disk
 * with no token in the clear. Has the Set methods FakeIdentity uses.
 */
class DigestSet {
  constructor(digests, changed) {
    this.digests = new Set(digests);
    this.changed = changed;
  }
  has(token) {
    return typeof token === 'string' && this.digests.has(digest(token));
  }
  add(token) {
    this.digests.add(digest(token));
    this.changed();
    return this;
  }
  delete(token) {
    const had = typeof token === 'string' && this.digests.delete(digest(token));
    if (had) this.changed();
    return had;
  }
  clear() {
    this.digests.clear();
    this.changed();
  }
}

/**
 * What the stand-ins keep across restarts in `file`: their port and the
 * digests of the codes and tokens they honour. Written whole to a new file
 * (mode 0600) and renamed over the old one.
 */
function keepState(file, identity) {
  let kept = {};
  if (existsSync(file)) {
    try {
      kept = JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      kept = {};  // a damaged file starts over: the user signs in again
    }
  }
  const state = { port: Number.isInteger(kept.port) ? kept.port : 0 };
  const save = () => {
    const text = JSON.stringify({
      port: state.port,
      codes: [...identity.codes.digests],
      access: [...identity.access.digests],
      refresh: [...identity.refresh.digests],
    });
    const next = `${file}.${process.pid}.new`;
    writeFileSync(next, text, { mode: 0o600 });
    renameSync(next, file);
  };
  const list = (name) => (Array.isArray(kept[name]) ? kept[name].filter((d) => typeof d === 'string') : []);
  identity.codes = new DigestSet(list('codes'), save);
  identity.access = new DigestSet(list('access'), save);
  identity.refresh = new DigestSet(list('refresh'), save);
  state.save = save;
  return state;
}

/**
 * The sign-in page: one link back to the application with a fresh code, and
 * the command that hands the link over by hand (`program` is the program's
 * full path, or a launcher that carries the window's environment).
 */
function signInPage(callback, program) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Stand-in sign-in</title>
<style>body{font:16px system-ui,sans-serif;background:#0b0b14;color:#f3f4f6;display:grid;place-items:center;min-height:90vh}
a{display:inline-block;padding:12px 20px;border-radius:10px;background:#00b4b5;color:#04191a;font-weight:600;text-decoration:none}
code{background:#1f2937;padding:2px 6px;border-radius:4px}</style></head>
<body><main><h1>Stand-in sign-in</h1>
<p>This page stands in for the identity site. Nothing leaves this machine.</p>
<p><a id="continue" href="${escapeHtml(callback)}">Sign in as the stand-in user</a></p>
<p>If the link does not open Velmora, run this in a terminal of the same desktop session:</p>
<p><code id="hand-over">${escapeHtml(`${shellWord(program)} ${shellWord(callback)}`)}</code></p>
</main></body></html>`;
}

/**
 * Starts the stand-ins. `models` maps a model name (as the application asks
 * for it) to the file served for it; `direct` lists {name, id, file_name} of
 * the manifest's entries, served under "/cdn/<id>/<file_name>" for downloads
 * without a signed-in user. With `stateFile`, the port (unless `port` names
 * one) and the codes and tokens are kept there across restarts; when the kept
 * port is taken, another is used and logged. `program` is the command the
 * sign-in page tells to run by hand. Resolves with the addresses, the
 * identity (its `issued` tokens) and the request log.
 */
export async function startStandIns({
  port = 0,
  models = {},
  direct = [],
  user = STAND_IN_USER,
  log = () => undefined,
  stateFile = null,
  program = 'velmora',
} = {}) {
  const identity = new FakeIdentity({ user, codes: [] });
  const kept = stateFile ? keepState(stateFile, identity) : null;
  const requests = [];
  let base = '';
  const api = {
    ...identity.routes(),
    'GET /id/me/context': () => [200, { tenants: [], workspaces: [] }],
    'GET /guardian/permissions/me': () => [200, { computedPermissions: PERMISSIONS }],
    'GET /velmora/files/quota': () => [200, { usedBytes: 0, quotaBytes: 0, usedPercentage: 0, fileCount: 0 }],
    'POST /quib/models/download-token': (req, body) => {
      if (!identity.bearer(req)) return [401, { error: 'unauthorized' }];
      const name = JSON.parse(body || '{}').model_name;
      if (!models[name]) return [404, { error: `no model ${name}` }];
      return [200, { url: `${base}/models/${encodeURIComponent(name)}.quib`, expires_in: 3600 }];
    },
  };

  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, auth: req.headers.authorization ?? null, body });
      log(`${req.method} ${url.pathname}`);
      if (req.method === 'GET' && url.pathname === '/identity/login') {
        const code = randomBytes(12).toString('hex');
        identity.codes.add(code);
        const back = url.searchParams.get('returnUrl') ?? 'velmora://auth/callback';
        const callback = `${back.startsWith('velmora://') ? back : 'velmora://auth/callback'}?code=${code}`;
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(signInPage(callback, program));
        return;
      }
      const signed = /^\/models\/(.+)\.quib$/.exec(url.pathname);
      const unsigned = /^\/cdn\/([^/]+)\/([^/]+)$/.exec(url.pathname);
      if (req.method === 'GET' && (signed || unsigned)) {
        const name = signed
          ? decodeURIComponent(signed[1])
          : direct.find((e) => e.id === decodeURIComponent(unsigned[1]) && e.file_name === decodeURIComponent(unsigned[2]))?.name;
        const file = name === undefined ? undefined : models[name];
        if (!file) {
          res.writeHead(404).end();
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': statSync(file).size });
        createReadStream(file).pipe(res);
        return;
      }
      const route = api[`${req.method} ${url.pathname}`];
      const [status, reply] = route ? route(req, body) : [404, { message: 'Not found' }];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(reply === null ? '' : JSON.stringify(reply));
    });
  });
  const listen = (p) =>
    new Promise((ok, fail) => {
      server.once('error', fail);
      server.listen(p, '127.0.0.1', () => {
        server.off('error', fail);
        ok();
      });
    });
  const wanted = port || kept?.port || 0;
  try {
    await listen(wanted);
  } catch (e) {
    if (e.code !== 'EADDRINUSE' || port || !wanted) throw e;
    log(`the kept port ${wanted} is taken; listening on another`);
    await listen(0);
  }
  base = `http://127.0.0.1:${server.address().port}`;
  if (kept) {
    kept.port = server.address().port;
    kept.save();
  }
  return {
    apiUrl: base,
    identityUrl: `${base}/identity`,
    modelBaseUrl: `${base}/cdn`,
    identity,
    requests,
    /** The sign-in link the identity page hands out, as a browser would follow it. */
    async signInLink() {
      const page = await (await fetch(`${base}/identity/login?returnUrl=velmora%3A%2F%2Fauth%2Fcallback&client_id=velmora-app`)).text();
      return /id="continue" href="([^"]+)"/.exec(page)[1].replaceAll('&#38;', '&');
    },
    close: () =>
      new Promise((ok) => {
        server.close(ok);
        server.closeAllConnections();  // kept-alive clients would hold the close for seconds
      }),
  };
}
