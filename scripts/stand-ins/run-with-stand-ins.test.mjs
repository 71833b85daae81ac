// scripts/run-with-stand-ins.sh as a newcomer meets it: its folder is the
// user's alone (0700, also when it was there before), the launcher it writes
// (the command the sign-in page names) runs the program from a bare terminal
// with the start's folders and settings, so its log stays in the folder, and
// the program is told that the services are stand-ins. A stand-in program
// records its arguments and environment.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

const script = join(import.meta.dirname, '..', 'run-with-stand-ins.sh');
const work = mkdtempSync(join(tmpdir(), 'run-with-stand-ins-'));
after(() => rmSync(work, { recursive: true, force: true }));

const home = join(work, 'home');
const state = join(home, '.local', 'state', 'velmora-stand-ins');
// Made before, as an older script left it: world-readable, models in place.
mkdirSync(join(state, 'models'), { recursive: true, mode: 0o755 });
chmodSync(state, 0o755);
writeFileSync(join(state, 'models', 'models.json'), '[]');

const program = join(work, 'my build', 'velmora');
mkdirSync(join(work, 'my build'));
const names = ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'VELMORA_API_BASE_URL', 'VELMORA_KEYCHAIN', 'VELMORA_SERVICES_NOTE', 'DISPLAY'];
writeFileSync(
  program,
  `#!/bin/sh\nrecord="${work}/record-$RECORD_TAG.json"\n` +
    `node -e 'console.log(JSON.stringify({argv: process.argv.slice(1), env: Object.fromEntries(${JSON.stringify(names)}.map((n) => [n, process.env[n] ?? null]))}))' -- "$@" >"$record"\n`,
  { mode: 0o755 },
);
const record = (tag) => JSON.parse(readFileSync(join(work, `record-${tag}.json`), 'utf8'));

test('the folder is private, the launcher carries the start, the program hears of stand-ins', () => {
  const address = "velmora://auth/callback?code=0a1b&s=it's";
  const started = spawnSync('sh', [script, address], {
    env: { PATH: process.env.PATH, HOME: home, VELMORA_PROGRAM: program, RECORD_TAG: 'window', DISPLAY: ':77' },
    encoding: 'utf8',
    timeout: 120_000,
  });
  assert.equal(started.status, 0, started.stderr);
  assert.match(started.stderr, /local stand-in services \(models with random weights\)/);
  assert.equal(statSync(state).mode & 0o777, 0o700, 'the folder that holds the keychain file');

  const window = record('window');
  assert.deepEqual(window.argv, [address]);
  assert.equal(window.env.XDG_STATE_HOME, join(state, 'state'), 'the log folder');
  assert.equal(window.env.VELMORA_KEYCHAIN, `file:${join(state, 'keychain')}`);
  assert.equal(window.env.VELMORA_SERVICES_NOTE, 'local stand-in services, models with random weights');

  // Another terminal: nothing of the start's environment, not even the display.
  const launcher = join(state, 'velmora');
  assert.equal(statSync(launcher).mode & 0o777, 0o700);
  const handed = spawnSync(launcher, [address], { env: { PATH: process.env.PATH, RECORD_TAG: 'hand-over' }, encoding: 'utf8', timeout: 60_000 });
  assert.equal(handed.status, 0, handed.stderr);
  assert.deepEqual(record('hand-over'), window);
});
