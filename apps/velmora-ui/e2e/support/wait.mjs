/**
 * Waits until `test()` (which may be async) holds, polling every 20 ms, and
 * fails after `ms`. `what` names the condition in the failure; a function is
 * asked only then (for a log tail, say).
 */
export async function waitUntil(test, ms = 10000, what = String(test)) {
  const deadline = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`condition not met within ${ms} ms: ${typeof what === 'function' ? what() : what}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}
