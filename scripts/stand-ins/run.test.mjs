// scripts/run.sh refusing to start, as a newcomer meets it: without a
// display it names the command that runs it on a virtual display, with the
// arguments it was given (a flag and addresses that a shell would split or
// expand), and with --real-services but no settings it names the missing
// ones. Both stop before anything is built.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

const script = join(import.meta.dirname, '..', 'run.sh');
const home = mkdtempSync(join(tmpdir(), 'run-sh-'));
after(() => rmSync(home, { recursive: true, force: true }));
// Where the hint is read back: a star left unquoted would name this file.
const shell = join(home, 'shell');
mkdirSync(shell);
writeFileSync(join(shell, 'a-file'), '');

function run(args, extra = {}) {
  return spawnSync('bash', [script, ...args], {
    env: { PATH: process.env.PATH, HOME: home, ...extra },
    encoding: 'utf8',
    timeout: 60_000,
  });
}

test('without a display it names the command for a virtual display, arguments included', () => {
  const rows = [
    { name: 'no arguments', args: [] },
    { name: 'real services and an address', args: ['--real-services', "velmora://auth/callback?code=1&s=it's"] },
    { name: 'an argument with a space and a star', args: ['a b', '*'] },
  ];
  for (const row of rows) {
    const started = run(row.args);
    assert.equal(started.status, 1, row.name);
    assert.doesNotMatch(started.stderr, /building/, `${row.name}: nothing is built`);
    const hint = started.stderr.match(/xvfb-run -a dbus-run-session -- bash (.*)$/m);
    assert.ok(hint, `${row.name}: ${started.stderr}`);
    // The shell reads the hint back as the very words of this start.
    const words = spawnSync('bash', ['-c', `set -- ${hint[1]}; printf '%s\\0' "$@"`], {
      cwd: shell,
      encoding: 'utf8',
    });
    assert.equal(words.status, 0, words.stderr);
    assert.deepEqual(words.stdout.split('\0').slice(0, -1), [script, ...row.args], row.name);
  }
});

test('real services without settings names each missing one', () => {
  const started = run(['--real-services'], { DISPLAY: ':77', VELMORA_IDENTITY_URL: 'https://id.example' });
  assert.equal(started.status, 1);
  assert.match(
    started.stderr,
    /--real-services needs these settings: VELMORA_API_BASE_URL VELMORA_MODEL_BASE_URL VELMORA_MODEL_KEY or VELMORA_MODEL_KEY_FILE\n/,
  );
  assert.doesNotMatch(started.stderr, /building/);
});
