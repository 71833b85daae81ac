// The stand-ins as scripts/run-with-stand-ins.sh runs them, restarted: the
// port and the tokens issued before the restart are kept (the file holds
// digests only, mode 0600), so the application's stored session still works;
// a signed-out token and a token never issued stay refused. The sign-in page
// names the hand-over command as a shell can run it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

const serve = join(import.meta.dirname, 'serve.mjs');
const work = mkdtempSync(join(tmpdir(), 'stand-ins-'));
after(() => rmSync(work, { recursive: true, force: true }));
const models = join(work, 'models');
mkdirSync(models);
const stateFile = join(work, 'stand-ins-state.json');
const program = join(work, "Velmora's build", 'bin', 'velmora');

/** Starts serve.mjs and resolves with its settings once it printed READY (60-s deadline). */
function start() {
  const child = spawn(process.execPath, [serve, '--models', models, '--state', stateFile, '--program', program], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no READY within 60 s: ${err}`)), 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      if (!/^READY$/m.test(out)) return;
      clearTimeout(timer);
      const settings = Object.fromEntries(out.split('\n').filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)));
      ok({ child, api: settings.VELMORA_API_BASE_URL, identity: settings.VELMORA_IDENTITY_URL });
    });
    child.on('exit', (code) => fail(new Error(`serve.mjs ended (${code}) before READY: ${err}`)));
  });
}

function stop({ child }) {
  return new Promise((ok) => {
    if (child.exitCode !== null) return ok();
    child.on('exit', ok);
    child.kill('SIGTERM');
  });
}

/** The sign-in page as the browser shows it, and its link with a fresh one-time code. */
async function signInPage(standIns) {
  const page = await (await fetch(`${standIns.identity}/login?returnUrl=velmora%3A%2F%2Fauth%2Fcallback&client_id=velmora-app`)).text();
  const link = /id="continue" href="([^"]+)"/.exec(page)[1].replaceAll('&#38;', '&');
  return { page, link, code: new URL(link).searchParams.get('code') };
}

/** The application's exchange of a one-time code for a token pair. */
async function exchange(standIns, code) {
  const reply = await fetch(`${standIns.api}/id/auth/exchange`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code, client_id: 'velmora-app' }),
  });
  assert.equal(reply.status, 200, 'the code exchange');
  return reply.json();
}

async function signIn(standIns) {
  const shown = await signInPage(standIns);
  return { ...shown, ...(await exchange(standIns, shown.code)) };
}

const me = async (standIns, token) => (await fetch(`${standIns.api}/id/me`, { headers: { Authorization: `Bearer ${token}` } })).status;

test('a restart keeps the port and the session; the tokens rest as digests only', async () => {
  let standIns = await start();
  try {
    const kept = await signIn(standIns);
    const signedOut = await signIn(standIns);
    assert.equal((await fetch(`${standIns.api}/id/auth/logout`, { method: 'POST', headers: { Authorization: `Bearer ${signedOut.access_token}` } })).status, 204);
    const unusedCode = (await signInPage(standIns)).code;

    // The page's hand-over command runs as printed: both words quoted for the shell.
    const command = /id="hand-over">([^<]+)</.exec(kept.page)[1].replaceAll('&#39;', "'").replaceAll('&#38;', '&');
    assert.equal(command, `'${program.replace("'", "'\\''")}' '${kept.link}'`);

    await stop(standIns);
    const file = readFileSync(stateFile, 'utf8');
    assert.equal(statSync(stateFile).mode & 0o777, 0o600);
    for (const token of [kept.access_token, kept.refresh_token, unusedCode]) assert.ok(!file.includes(token), 'a token in the clear');

    const before = standIns.api;
    standIns = await start();
    assert.equal(standIns.api, before, 'the port changed');
    const rows = [
      { name: 'the access token issued before the restart', token: kept.access_token, status: 200 },
      { name: 'a token signed out before the restart', token: signedOut.access_token, status: 401 },
      { name: 'a token never issued', token: 'at-live-1-forged', status: 401 },
      { name: 'a refresh token as an access token', token: kept.refresh_token, status: 401 },
    ];
    for (const row of rows) assert.equal(await me(standIns, row.token), row.status, row.name);
    const refreshed = await fetch(`${standIns.api}/id/auth/refresh`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: kept.refresh_token }),
    });
    assert.equal(refreshed.status, 200, 'the refresh token issued before the restart');
    assert.equal(await me(standIns, (await refreshed.json()).access_token), 200);
    // A page shown before the restart still signs in after it.
    assert.equal(await me(standIns, (await exchange(standIns, unusedCode)).access_token), 200);
  } finally {
    await stop(standIns);
  }
});
