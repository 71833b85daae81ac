// Shared set-up of the cloud work-space journeys: one fake work space (API
// and storage) and one browser for the file, a fresh fake application per
// journey, and after each journey the checks that nothing left 127.0.0.1 and
// the page raised no error.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { FakeStudio } from './fake-studio.mjs';
import { startFakeWorkspace } from './fake-workspace.mjs';
import { assertNoPageErrors, assertStayedLocal, journeyHooks } from './harness.mjs';

export { waitUntil } from './wait.mjs';

export const MiB = 1024 * 1024;

/** The SHA-256 that Debian's sha256sum reports for a file. */
export function sha256sum(path) {
  const run = spawnSync('sha256sum', [path], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.split(' ')[0];
}

/**
 * Registers the file's hooks. `ctx.start(path, options)` opens the page on a
 * new FakeStudio (role "admin" unless told) behind the work space;
 * `ctx.file(name, bytes)` writes a fixture of random bytes into the file's
 * temporary folder; `ctx.storedSha(id)` is sha256sum of the stored bytes.
 */
export function cloudJourneys({ workspace = {}, harness: harnessOptions = {} } = {}) {
  const ctx = { ws: null, dir: null, app: null, session: null };
  journeyHooks(ctx, {
    setUp: async () => {
      ctx.dir = mkdtempSync(join(tmpdir(), 'velmora-cloud-'));
      ctx.ws = await startFakeWorkspace(workspace);
    },
    harness: () => ({ storageOrigins: [ctx.ws.storageOrigin], ...harnessOptions }),
    check: (session) => {
      assertStayedLocal(ctx.harness, session, [ctx.ws.storageOrigin + '/', 'blob:']);
      assertNoPageErrors(session);
    },
    cleanUp: () => {
      ctx.ws.files.clear();
      ctx.ws.requests.length = 0;
      ctx.ws.storageLog.length = 0;
      ctx.ws.sparks.clear();
      ctx.ws.faults.length = 0;
      ctx.ws.storageFaults.length = 0;
      ctx.ws.storageDown = false;
    },
    tearDown: async () => {
      await ctx.ws?.close();
      if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
    },
  });

  ctx.start = async (path, { role = 'admin', context = {}, ...options } = {}) => {
    ctx.app = new FakeStudio({ apiUrl: ctx.ws.apiUrl, role, ...options });
    // No update on offer: the update toast would sit over the upload panel.
    ctx.app.overrides['plugin:updater|check'] = () => null;
    ctx.session = await ctx.open(ctx.app, path, context);
    return ctx.session.page;
  };
  /** Another page on the same application (after a closed or crashed one). */
  ctx.reopen = async (path, context = {}) => {
    ctx.session = await ctx.open(ctx.app, path, context);
    return ctx.session.page;
  };
  ctx.file = (name, size) => {
    const path = join(ctx.dir, name);
    writeFileSync(path, randomBytes(size));
    return path;
  };
  ctx.storedSha = (id) => {
    const path = join(ctx.dir, `stored-${id}`);
    writeFileSync(path, ctx.ws.bytesOf(id));
    return sha256sum(path);
  };
  ctx.toast = (text) => ctx.session.page.getByRole('alert').filter({ hasText: text }).first();
  return ctx;
}
