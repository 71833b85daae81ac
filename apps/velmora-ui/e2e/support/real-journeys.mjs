// Shared set-up of journeys that run the real application behind the page:
// one browser for the file, and after each journey the checks that no request
// left 127.0.0.1 and no issued token reached the page, then the clean-up.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
 * Whether this build of velmora-invoke knows `cmd`: asks it once, in a
 * throw-away home, with nothing but that command.
 */
export function programHasCommand(cmd) {
  const program = velmoraInvokePath();
  if (!program) return false;
  const home = mkdtempSync(join(tmpdir(), 'velmora-probe-'));
  try {
    const run = spawnSync(program, [], {
      input: JSON.stringify({ cmd, args: {} }) + '\n',
      encoding: 'utf8',
      timeout: 20000,
      env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_STATE_HOME: join(home, 'state'), VELMORA_KEYCHAIN: 'memory' },
    });
    const reply = (run.stdout ?? '').split('\n').find((line) => line.startsWith('{"ok"') || line.startsWith('{"err"'));
    return reply !== undefined && !reply.includes(`Command ${cmd} not found`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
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
