/*
 * Carries calls between page scripts and native code through two scripts that meet only on
 * document events. A page call goes out as a `__velmora_invoke` event, which the relay posts to
 * the native handler; the native answer comes back as a `__velmora_reply` event that settles the
 * promise stored under the same id. Events and channel messages take a shorter way: native code
 * runs `__dispatch` or `__channel` on the page object directly, without the relay.
 */
#pragma once
// The two scripts injected at document start into the top frame of our own
// pages. The page world gets `window.__VELMORA__`; the relay lives in an
// isolated world that alone can reach the native message handler, so frames
// and scripts of other origins cannot call commands.

namespace platform::shell::gtk {

// The relay script and the message handler must be registered under this same world name, or the
// relay finds no handler to post to.
inline constexpr const char* kBridgeWorld = "velmora-bridge";
// The relay's text spells this name out as `messageHandlers.velmoraInvoke`, so a change here has
// to be made there too.
inline constexpr const char* kInvokeHandler = "velmoraInvoke";

// A call is stored in `pending` before its event is sent, and arguments that cannot become JSON
// remove it again and reject. The reply is JSON inside JSON: {"id":1,"reply":"{\"ok\":null}"}
// resolves call 1 with null, because the test is for the key `ok`, not its value. Channel messages
// wait in `held` for their turn: if index 1 comes before 0, nothing is handed on until 0 arrives,
// then both are and `next` is 2. `dispatch` walks a copy, so handlers may unlisten meanwhile.
inline constexpr const char* kPageShim = R"js((() => {
  if (window.__VELMORA__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  document.addEventListener('__velmora_reply', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    let r;
    try { r = JSON.parse(m.reply); } catch (x) { r = { err: String(x) }; }
    if (r && Object.prototype.hasOwnProperty.call(r, 'ok')) p.resolve(r.ok); else p.reject(r ? r.err : 'bridge failure');
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      let detail;
      try {
        detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (x) {
        pending.delete(id);
        reject(String(x));
        return;
      }
      document.dispatchEvent(new CustomEvent('__velmora_invoke', { detail }));
    });
  }
  function unlisten(event, id) {
    const m = listeners.get(event);
    if (!m) return;
    m.delete(id);
    if (m.size === 0) listeners.delete(event);
  }
  function listen(event, handler) {
    const id = nextListener++;
    let m = listeners.get(event);
    if (!m) { m = new Map(); listeners.set(event, m); }
    m.set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }
  function convertFileSrc(path) {
    return 'velmora-asset://localhost/' + encodeURIComponent(path);
  }
  // Channels: a command argument that streams messages back to the page. The
  // argument goes over as "__CHANNEL__:<id>"; messages carry an index and are
  // handed on in that order.
  const channels = new Map();
  let nextChannel = 1;
  function channel(onmessage) {
    const id = nextChannel++;
    channels.set(id, { onmessage, next: 0, held: new Map() });
    return Object.freeze({
      id,
      toJSON: () => '__CHANNEL__:' + id,
      close: () => channels.delete(id),
    });
  }
  function channelMessage(id, index, message) {
    const c = channels.get(id);
    if (!c) return;
    c.held.set(index, message);
    while (c.held.has(c.next)) {
      const m = c.held.get(c.next);
      c.held.delete(c.next);
      c.next++;
      try { c.onmessage(m); } catch (x) { console.error(x); }
    }
  }
  function dispatch(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, handler] of [...m]) {
      try { handler({ event, id, payload }); } catch (x) { console.error(x); }
    }
  }
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, listen, unlisten, convertFileSrc, channel, __dispatch: dispatch, __channel: channelMessage }),
    writable: false, configurable: false, enumerable: false,
  });
})();)js";

// The call id stays here and is not sent to native code; the closure puts it back on the answer. A
// rejected post becomes an {"err": text} reply, so the page's promise is rejected instead of
// waiting forever.
inline constexpr const char* kRelay = R"js((() => {
  const answer = (id, reply) =>
    document.dispatchEvent(new CustomEvent('__velmora_reply', { detail: JSON.stringify({ id, reply }) }));
  document.addEventListener('__velmora_invoke', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    window.webkit.messageHandlers.velmoraInvoke
      .postMessage(JSON.stringify({ cmd: m.cmd, args: m.args }))
      .then((text) => answer(m.id, String(text)),
            (err) => answer(m.id, JSON.stringify({ err: String((err && err.message) || err) })));
  });
})();)js";

}  // namespace platform::shell::gtk
