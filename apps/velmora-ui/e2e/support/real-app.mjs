// The real application behind the page: build/bin/velmora-invoke as a child
// process, for journeys whose checks must read what the application itself
// sent to the page (no token in a reply, the store really opened, the web API
// really reached).
//
// How to use it (it takes the place of FakeApp in harness.open):
//
//   import { RealApp, velmoraInvokePath } from './support/real-app.mjs';
//   import { startFakeApi } from './support/fake-api.mjs';
//   import { FakeIdentity } from './support/fake-identity.mjs';
//
//   const identity = new FakeIdentity();                 // tokens it issues are the secrets
//   const api = await startFakeApi(identity.routes());   // the web API on 127.0.0.1
//   const app = await RealApp.start({
//     apiUrl: api.url,                  // VELMORA_API_BASE_URL of the child
//     identityUrl: 'http://127.0.0.1:9/identity',   // VELMORA_IDENTITY_URL (optional)
//     launchUrls: ['velmora://auth/callback?code=…'],  // plugin:deep-link|get_current
//     secrets: () => identity.issued,   // what must never reach the page
//     plugins: { 'plugin:dialog|open': (args) => '/tmp/x' },  // extra plug-in answers
//     root: '/tmp/velmora-…',          // run in this folder and keep it (optional)
//   });
//   const session = await harness.open(app, '/');
//   … app.calls, app.replies, app.count(cmd), app.names(), app.opened, app.events,
//     app.hold(cmd) (holds that command back until the returned function is called)
//   await session.close();
//   await app.close();                 // ends the child, removes its folders
//
// Journeys that need it skip themselves when velmoraInvokePath() is null (no
// build yet); CTest sets VELMORA_INVOKE, and then a missing program fails.
//
// What it does:
// - starts velmora-invoke with a temporary HOME and XDG folders, a keychain
//   file in that folder (VELMORA_KEYCHAIN=file:…, or `keychain: 'memory'`),
//   VELMORA_API_BASE_URL at the fake web API and VELMORA_HTTP_ALLOW_LOOPBACK=1,
//   so plain http to 127.0.0.1 is allowed;
// - sends the page's commands as JSON lines, one at a time (the program runs
//   requests one after another), and hands each reply back to the page;
// - forwards every event line of the program to the page's listeners;
// - answers the shell's own "plugin:*" commands itself, as the desktop shell
//   does: deep-link launch addresses, opener (recorded in `opened`, the same
//   schemes as the shell), app version (the program's own manifest); any other
//   plug-in command is "not found" unless `plugins` answers it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { AppCalls } from './app-calls.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const DEFAULT_PROGRAM = resolve(here, '..', '..', '..', '..', 'build', 'bin', 'velmora-invoke');
const EXIT_DEADLINE_MS = 5000;
const STDERR_KEEP = 64 * 1024;

/**
 * The program to run: VELMORA_INVOKE when set (it must exist then), else the
 * repository's build/bin/velmora-invoke when it exists, else null.
 */
export function velmoraInvokePath() {
  const given = process.env.VELMORA_INVOKE;
  if (given) {
    if (!existsSync(given)) throw new Error(`VELMORA_INVOKE names a missing program: ${given}`);
    return given;
  }
  return existsSync(DEFAULT_PROGRAM) ? DEFAULT_PROGRAM : null;
}

const OPENABLE = /^(https?:|mailto:|tel:)/;

export class RealApp extends AppCalls {
  /** Starts the program; resolves once it has answered its first command. */
  static async start(options = {}) {
    const app = new RealApp(options);
    await app.spawn();
    return app;
  }

  constructor({ apiUrl = null, identityUrl = null, launchUrls = null, secrets = () => [], plugins = {}, keychain = 'file', env = {}, root = null } = {}) {
    super();
    // A folder of the caller's to run in (kept on close), so that a second
    // program can open the same store; else a temporary one.
    this.givenRoot = root;
    this.apiUrl = apiUrl;
    this.identityUrl = identityUrl;
    this.launchUrls = launchUrls;
    this.secretsOf = secrets;
    this.plugins = plugins;
    this.keychain = keychain;
    this.extraEnv = env;
    this.events = [];
    this.opened = [];
    this.pending = new Map();
    this.nextId = 1;
    this.queue = Promise.resolve();
    this.stderr = '';
    this.emitter = null;
    this.exited = null;
  }

  /** Where the page's listeners get the program's events; set by the harness. */
  attach(emit) {
    this.emitter = emit;
  }

  detach() {
    this.emitter = null;
  }

  /** Every token the web API issued to the program. */
  secrets() {
    return [...this.secretsOf()];
  }

  /** The program's log lines so far (standard error). */
  log() {
    return this.stderr;
  }

  /** A command of the page: answered here for the shell's plug-ins, else by the program. */
  async invoke(cmd, args) {
    this.calls.push({ cmd, args });
    if (this.gates[cmd]) await this.gates[cmd];
    let reply;
    try {
      if (cmd.startsWith('plugin:')) {
        reply = { ok: true, value: (await this.plugin(cmd, args ?? {})) ?? null };
      } else {
        reply = await this.send(cmd, args ?? {});
      }
    } catch (error) {
      reply = { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
    this.replies.push({ cmd, ok: reply.ok, value: reply.ok ? reply.value : reply.error });
    return reply;
  }

  async plugin(cmd, args) {
    if (this.plugins[cmd]) return this.plugins[cmd](args);
    switch (cmd) {
      case 'plugin:deep-link|get_current':
        return this.launchUrls;
      case 'plugin:opener|open_url':
        if (typeof args.url !== 'string' || !OPENABLE.test(args.url)) throw `Not allowed to open url ${args.url}`;
        this.opened.push(args.url);
        return null;
      case 'plugin:app|version':
        return this.version;
      case 'plugin:app|name':
        return 'Velmora';
      default:
        throw `Command ${cmd} not found`;
    }
  }

  /** Sends one request line once the previous one has its reply. */
  send(cmd, args) {
    const turn = this.queue.then(() => this.request(cmd, args));
    this.queue = turn.catch(() => undefined);
    return turn;
  }

  request(cmd, args) {
    if (this.exited) return Promise.reject(`velmora-invoke has exited (${this.exited})`);
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  }

  onLine(line) {
    if (line.trim() === '') return;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.stderr += `[real-app] unreadable line: ${line}\n`;
      return;
    }
    if (typeof message.event === 'string') {
      this.events.push({ event: message.event, payload: message.payload ?? null });
      // The page may be between documents; an event it misses is lost, as in the window.
      this.emitter?.(message.event, message.payload ?? null)?.catch?.(() => undefined);
      return;
    }
    const waiter = this.pending.get(message.id);
    if (!waiter) return;
    this.pending.delete(message.id);
    waiter.ok('ok' in message ? { ok: true, value: message.ok } : { ok: false, error: message.err });
  }

  async spawn() {
    const program = velmoraInvokePath();
    if (!program) throw new Error(`velmora-invoke not found: build it (cmake --build build --target velmora-invoke) or set VELMORA_INVOKE`);
    this.root = this.givenRoot ?? (await mkdtemp(join(tmpdir(), 'velmora-real-app-')));
    const folders = { home: 'home', data: 'data', state: 'state', config: 'config', cache: 'cache', run: 'run', keyring: 'keyring' };
    for (const [key, name] of Object.entries(folders)) {
      folders[key] = join(this.root, name);
      await mkdir(folders[key], { recursive: true });
    }
    await chmod(folders.run, 0o700);
    await chmod(folders.keyring, 0o700);

    const env = { ...process.env };
    for (const key of Object.keys(env)) if (key.startsWith('VELMORA_') || key.startsWith('XDG_')) delete env[key];
    Object.assign(env, {
      HOME: folders.home,
      XDG_DATA_HOME: folders.data,
      XDG_STATE_HOME: folders.state,
      XDG_CONFIG_HOME: folders.config,
      XDG_CACHE_HOME: folders.cache,
      XDG_RUNTIME_DIR: folders.run,
      NO_COLOR: '1',
      VELMORA_KEYCHAIN: this.keychain === 'memory' ? 'memory' : `file:${join(folders.keyring, 'velmora.key')}`,
      VELMORA_HTTP_ALLOW_LOOPBACK: '1',
      ...(this.apiUrl ? { VELMORA_API_BASE_URL: this.apiUrl } : {}),
      ...(this.identityUrl ? { VELMORA_IDENTITY_URL: this.identityUrl } : {}),
      ...this.extraEnv,
    });

    this.child = spawn(program, [], { cwd: this.root, env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (text) => {
      this.stderr = (this.stderr + text).slice(-STDERR_KEEP);
    });
    this.closed = new Promise((ok) =>
      this.child.on('exit', (code, signal) => {
        this.exited = signal ? `signal ${signal}` : `code ${code}`;
        for (const waiter of this.pending.values()) waiter.fail(`velmora-invoke has exited (${this.exited})`);
        this.pending.clear();
        ok();
      }),
    );
    this.child.on('error', (e) => (this.stderr += `[real-app] ${e.message}\n`));
    this.child.stdin.on('error', () => undefined);
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));

    const manifest = await this.send('get_app_manifest', {});
    if (!manifest.ok) throw new Error(`velmora-invoke did not start: ${manifest.error}\n${this.stderr}`);
    this.version = manifest.value?.manifest?.version ?? null;
  }

  /** Ends the program (standard input closed, then a kill after a deadline) and removes its folders. */
  async close() {
    if (this.child && !this.exited) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), EXIT_DEADLINE_MS);
      await this.closed;
      clearTimeout(timer);
    }
    if (this.root && !this.givenRoot) await rm(this.root, { recursive: true, force: true });
  }
}
