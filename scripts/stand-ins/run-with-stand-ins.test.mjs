// scripts/run-with-stand-ins.sh as a newcomer meets it: its folder is the
// user's alone (0700, also when it was there before), the launcher it writes
// (the command the sign-in page names) runs the program from a bare terminal
// with the start's folders and settings, so its log and its runs (the
// documents folder) stay in the folder, the program is told that the
// services are stand-ins, and a models folder made before without the Core
// tier is made again. A stand-in program records its arguments and
// environment; a stand-in model maker records its arguments.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

const script = join(import.meta.dirname, '..', 'run-with-stand-ins.sh');
const work = mkdtempSync(join(tmpdir(), 'run-with-stand-ins-'));
after(() => rmSync(work, { recursive: true, force: true }));

const home = join(work, 'home');
const state = join(home, '.local', 'state', 'velmora-stand-ins');
// Made before, as an older script left it: world-readable, the Lite model alone.
mkdirSync(join(state, 'models'), { recursive: true, mode: 0o755 });
chmodSync(state, 0o755);
writeFileSync(join(state, 'models', 'models.json'), '[{"name":"tessel-lite","id":"tessel-lite-v1","file_name":"tessel-lite-v1.quib"}]');
writeFileSync(join(state, 'models', 'tessel-lite.quib'), 'old lite');

// The build: a model maker that writes both tiers and counts its runs.
const build = join(work, 'build');
mkdirSync(join(build, 'bin'), { recursive: true });
writeFileSync(
  join(build, 'bin', 'velmora-stand-in-models'),
  `#!/bin/sh\necho "$@" >>"${work}/maker-runs"\n` +
    `while [ "$#" -gt 0 ]; do [ "$1" = --out ] && out="$2"; shift; done\n` +
    `mkdir -p "$out" && echo lite >"$out/tessel-lite.quib" && echo core >"$out/tessel-core.quib" && echo '{}' >"$out/model-sizes.json" && echo '[]' >"$out/models.json"\n`,
  { mode: 0o755 },
);
const makerRuns = () => readFileSync(join(work, 'maker-runs'), 'utf8').trim().split('\n');

const program = join(work, 'my build', 'velmora');
mkdirSync(join(work, 'my build'));
const names = ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME', 'XDG_DOCUMENTS_DIR', 'VELMORA_API_BASE_URL', 'VELMORA_MODEL_SIZES', 'VELMORA_KEYCHAIN', 'VELMORA_SERVICES_NOTE', 'DISPLAY', 'XAUTHORITY'];
writeFileSync(
  program,
  `#!/bin/sh\nrecord="${work}/record-$RECORD_TAG.json"\n` +
    `node -e 'console.log(JSON.stringify({argv: process.argv.slice(1), env: Object.fromEntries(${JSON.stringify(names)}.map((n) => [n, process.env[n] ?? null]))}))' -- "$@" >"$record"\n`,
  { mode: 0o755 },
);
const record = (tag) => JSON.parse(readFileSync(join(work, `record-${tag}.json`), 'utf8'));

/** One start of the script with `address`, its program recording under `tag`. */
function start(address, tag) {
  const started = spawnSync('sh', [script, address], {
    env: { PATH: process.env.PATH, HOME: home, VELMORA_PROGRAM: program, VELMORA_BUILD_DIR: build, RECORD_TAG: tag, DISPLAY: ':77', XAUTHORITY: join(work, 'Xauthority') },
    encoding: 'utf8',
    timeout: 120_000,
  });
  assert.equal(started.status, 0, started.stderr);
  return started;
}

test('the folder is private, the launcher carries the start, the program hears of stand-ins', () => {
  const address = "velmora://auth/callback?code=0a1b&s=it's";
  const started = start(address, 'window');
  assert.match(started.stderr, /local stand-in services \(models with random weights\)/);
  assert.equal(statSync(state).mode & 0o777, 0o700, 'the folder that holds the keychain file');
  // The folder lacked the Core tier: its models were made again, once.
  assert.deepEqual(makerRuns(), [`--key-file ${join(state, 'model.key')} --out ${join(state, 'models')}`]);

  const window = record('window');
  assert.deepEqual(window.argv, [address]);
  assert.equal(window.env.XDG_STATE_HOME, join(state, 'state'), 'the log folder');
  assert.equal(window.env.XDG_CACHE_HOME, join(state, 'cache'), 'the web cache, apart from a real installation\'s');
  // The runs' default drive is made in this documents folder.
  assert.equal(window.env.XDG_DOCUMENTS_DIR, join(state, 'Documents'), 'the documents folder');
  assert.ok(statSync(join(state, 'Documents')).isDirectory());
  assert.match(started.stderr, new RegExp(`separations \\(masters and stems\\) in ${join(state, 'Documents', 'Velmora')}`));
  assert.equal(window.env.VELMORA_KEYCHAIN, `file:${join(state, 'keychain')}`);
  assert.equal(window.env.VELMORA_MODEL_SIZES, join(state, 'models', 'model-sizes.json'), 'the small models\' sizes');
  assert.equal(window.env.VELMORA_SERVICES_NOTE, 'local stand-in services, models with random weights');

  assert.equal(window.env.XAUTHORITY, join(work, 'Xauthority'), 'the display\'s cookie file');

  // Another terminal: nothing of the start's environment, not even the display and its cookie file.
  const launcher = join(state, 'velmora');
  assert.equal(statSync(launcher).mode & 0o777, 0o700);
  const handed = spawnSync(launcher, [address], { env: { PATH: process.env.PATH, RECORD_TAG: 'hand-over' }, encoding: 'utf8', timeout: 60_000 });
  assert.equal(handed.status, 0, handed.stderr);
  assert.deepEqual(record('hand-over'), window);

  // A later start keeps the complete models folder.
  start(address, 'again');
  assert.equal(makerRuns().length, 1);
  assert.deepEqual(record('again'), window);
});

test('a command run beside a running start uses its stand-ins and leaves its launcher and state alone', async () => {
  const env = { PATH: process.env.PATH, HOME: home, VELMORA_PROGRAM: program, VELMORA_BUILD_DIR: build, DISPLAY: ':77', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/run/velmora-test-bus' };
  const release = join(work, 'release');
  const firstUrl = join(work, 'first-url');
  // The window's start: its command stays until the test lets it go.
  const first = spawn('sh', [script, '--', 'sh', '-c', `echo "$VELMORA_API_BASE_URL" >"${firstUrl}.new" && mv "${firstUrl}.new" "${firstUrl}"; until [ -e "${release}" ]; do sleep 0.05; done`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let firstErr = '';
  first.stderr.on('data', (d) => { firstErr += d; });
  const ended = new Promise((resolve) => first.on('exit', (code) => resolve(code)));
  try {
    const deadline = Date.now() + 60_000;
    while (!existsSync(firstUrl)) {
      assert.ok(Date.now() < deadline, `the first start never ran its command: ${firstErr}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const launcher = join(state, 'velmora');
    const stateFile = join(state, 'stand-ins-state.json');
    const before = { launcher: readFileSync(launcher, 'utf8'), state: readFileSync(stateFile, 'utf8'), launcherTime: statSync(launcher).mtimeMs };

    // Another terminal: no display, no session bus of the window's.
    const secondUrl = join(work, 'second-url');
    const second = spawnSync('sh', [script, '--', 'sh', '-c', `echo "$VELMORA_API_BASE_URL" >"${secondUrl}"`], {
      env: { PATH: process.env.PATH, HOME: home, VELMORA_PROGRAM: program, VELMORA_BUILD_DIR: build },
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(second.status, 0, second.stderr);
    assert.match(second.stderr, /using the stand-ins that another start runs for this folder/);
    assert.equal(readFileSync(secondUrl, 'utf8'), readFileSync(firstUrl, 'utf8'), 'the same stand-ins');
    assert.equal(readFileSync(launcher, 'utf8'), before.launcher, 'the window\'s launcher');
    assert.equal(statSync(launcher).mtimeMs, before.launcherTime, 'the launcher was not written again');
    assert.equal(readFileSync(stateFile, 'utf8'), before.state, 'the stand-ins\' port and tokens');
    assert.doesNotMatch(readFileSync(join(state, 'stand-ins.log'), 'utf8'), /is taken; listening on another/);
    assert.match(before.launcher, /export DBUS_SESSION_BUS_ADDRESS='unix:path=\/run\/velmora-test-bus'/);
  } finally {
    writeFileSync(release, '');
    assert.equal(await ended, 0, firstErr);
  }
  // With the window's start gone, the next start runs the stand-ins itself.
  assert.ok(!existsSync(join(state, 'stand-ins.env')), 'the ended start took its settings with it');
});
