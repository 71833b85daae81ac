// Injected at document start in place of the desktop shell's script: the same
// window.__VELMORA__ shape, with every command answered by the test's command
// table on the Node side (window.__fakeInvoke) and events sent by the test
// through window.__fakeEmit.
(() => {
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  let nextChannel = 1;
  const unlisten = (event, id) => listeners.get(event)?.delete(id);
  window.__VELMORA__ = {
    invoke(cmd, args = {}) {
      return window.__fakeInvoke(cmd, JSON.stringify(args ?? {})).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return Promise.resolve(() => unlisten(event, id));
    },
    unlisten,
    convertFileSrc(path) {
      return 'velmora-asset://localhost/' + encodeURIComponent(path);
    },
    channel(onmessage) {
      const id = nextChannel++;
      channels.set(id, onmessage);
      return Object.freeze({ id, toJSON: () => '__CHANNEL__:' + id, close: () => channels.delete(id) });
    },
  };
  // A message to the channel that a command's arguments named ("__CHANNEL__:<id>").
  window.__fakeChannel = (ref, message) => {
    const handler = channels.get(Number(/^__CHANNEL__:(\d+)$/.exec(String(ref))?.[1]));
    handler?.(message);
    return handler !== undefined;
  };
  window.__fakeEmit = (event, payload) => {
    for (const [id, handler] of [...(listeners.get(event) ?? [])]) handler({ event, id, payload });
    return listeners.get(event)?.size ?? 0;
  };
})();
