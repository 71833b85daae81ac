// What the fake and the real application behind the page share: the log of
// the page's commands and commands held back until the test lets go.
export class AppCalls {
  constructor() {
    this.calls = [];
    this.replies = [];
    this.gates = {};
  }

  /** Holds `cmd` back until the returned function is called. */
  hold(cmd) {
    let release;
    this.gates[cmd] = new Promise((ok) => (release = ok));
    return () => {
      delete this.gates[cmd];
      release();
    };
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  names() {
    return this.calls.map((c) => c.cmd);
  }
}
