// Options the Angular test builder does not carry. The tests drive their own
// clocks; these bounds only keep a slow, busy machine (CI on two loaded cores)
// from failing a test that is still making progress.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
