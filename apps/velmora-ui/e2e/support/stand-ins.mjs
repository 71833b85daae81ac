// Stand-ins for the maker's services, on one HTTP server on 127.0.0.1: the
// identity site's sign-in page (its link carries a fresh one-time code back to
// velmora://auth/callback), the web API the application calls (account,
// permissions, context, quota, signed model addresses) and the model files
// themselves. Used by the real-application journeys and by
// scripts/run-with-stand-ins.sh.
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';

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

/** The sign-in page: one link back to the application with a fresh code. */
function signInPage(callback) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Stand-in sign-in</title>
<style>body{font:16px system-ui,sans-serif;background:#0b0b14;color:#f3f4f6;display:grid;place-items:center;min-height:90vh}
a{display:inline-block;padding:12px 20px;border-radius:10px;background:#00b4b5;color:#04191a;font-weight:600;text-decoration:none}
code{background:#1f2937;padding:2px 6px;border-radius:4px}</style></head>
<body><main><h1>Stand-in sign-in</h1>
<p>This page stands in for the identity site. Nothing leaves this machine.</p>
<p><a id="continue" href="${escapeHtml(callback)}">Sign in as the stand-in user</a></p>
<p>If the link does not open Velmora, run: <code>velmora '${escapeHtml(callback)}'</code></p>
</main></body></html>`;
}

/**
 * Starts the stand-ins. `models` maps a model name (as the application asks
 * for it) to the file served for it; `direct` lists {name, id, file_name} of
 * the manifest's entries, served under "/cdn/<id>/<file_name>" for downloads
 * without a signed-in user. Resolves with the addresses, the identity (its
 * `issued` tokens) and the request log.
 */
export async function startStandIns({ port = 0, models = {}, direct = [], user = STAND_IN_USER, log = () => undefined } = {}) {
  const identity = new FakeIdentity({ user, codes: [] });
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
        res.end(signInPage(callback));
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
  await new Promise((ok) => server.listen(port, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}`;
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
    close: () => new Promise((ok) => server.close(ok)),
  };
}
