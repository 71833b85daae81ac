// A small WebDriver client for the real window: WebKitWebDriver starts the
// desktop program with "--automation" (the program allows it only with
// VELMORA_ALLOW_AUTOMATION=1) and hands its web view to the session.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

/** A port the system has just handed out; WebKitWebDriver wants one given. */
async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

/** Starts WebKitWebDriver with `env`; resolves once it answers. */
export async function startDriver({ env = process.env, driver = 'WebKitWebDriver' } = {}) {
  const port = await freePort();
  const child = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  const end = Date.now() + 20000;
  for (;;) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || Date.now() > end) throw new Error(`WebKitWebDriver did not start:\n${log}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
  return {
    base,
    log: () => log,
    async session(binary, args = []) {
      const reply = await call(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } } },
      });
      return new Session(base, reply.sessionId);
    },
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await new Promise((ok) => child.on('exit', ok));
    },
  };
}

async function call(base, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await r.json();
  if (!r.ok) throw new Error(`WebDriver ${method} ${path}: ${reply.value?.error}: ${reply.value?.message}`);
  return reply.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  /** Runs `script` (a function body) in the page with `args`; gives its return value. */
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  /** The first element matching `css` whose text contains `text`, waited for up to `ms`; throws after. */
  async find(css, { text = '', ms = 30000 } = {}) {
    const end = Date.now() + ms;
    for (;;) {
      const found = await this.execute(
        `const [css, text] = arguments;
         return [...document.querySelectorAll(css)].find((e) => e.textContent.replace(/\\s+/g, ' ').includes(text)) ?? null;`,
        css,
        text,
      );
      if (found) return found;
      if (Date.now() > end) throw new Error(`no ${css} with "${text}" within ${ms} ms; page: ${await this.text()}`);
      await new Promise((ok) => setTimeout(ok, 200));
    }
  }

  /** The element's box in the window: [x, y, width, height]. */
  rect(element) {
    return this.execute('const r = arguments[0].getBoundingClientRect(); return [r.x, r.y, r.width, r.height];', element);
  }

  /**
   * Waits until `element` keeps its box over three reads in a row (whatever
   * loads above it has stopped moving it), up to `ms`; gives the box.
   */
  async waitStill(element, ms = 30000) {
    const end = Date.now() + ms;
    let last = '';
    let same = 0;
    for (;;) {
      const box = await this.rect(element);
      same = JSON.stringify(box) === last ? same + 1 : 0;
      last = JSON.stringify(box);
      if (same >= 2) return box;
      if (Date.now() > end) throw new Error(`the element kept moving for ${ms} ms (last at ${last})`);
      await new Promise((ok) => setTimeout(ok, 150));
    }
  }

  /**
   * Clicks the element as a user would (pointer over its centre), once it has
   * stopped moving: a press measured before the page above it settles lands
   * beside it.
   */
  async click(element) {
    await this.waitStill(element);
    return this.cmd('POST', `/element/${element[ELEMENT]}/click`, {});
  }

  async clickText(css, text, ms) {
    await this.click(await this.find(css, { text, ms }));
  }

  value(element) {
    return this.cmd('GET', `/element/${element[ELEMENT]}/property/value`);
  }

  text() {
    return this.execute('return document.body.innerText');
  }

  /** The page as a PNG. */
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  close() {
    return this.cmd('DELETE', '');
  }
}
