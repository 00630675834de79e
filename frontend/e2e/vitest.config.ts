import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// What a person sees, in Debian's Chromium, against the real back end: each
// test starts its own end-to-end host (the application set up headless with
// a real rclone). Run from frontend/ with `npm run test:e2e`; the host's path
// comes from TOLVAREN_E2E_HOST (ctest sets it), else the default build folder.
export default defineConfig({
  root: fileURLToPath(new URL("..", import.meta.url)),
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    // Set-up starts rclone and a keyring; the time-out test waits out a
    // command on the page's fake clock, not the real one.
    testTimeout: 120_000,
    hookTimeout: 60_000,
    // What the page does after an answer or an event can take a while on a
    // machine that builds beside the tests.
    expect: { poll: { timeout: 15_000, interval: 100 } },
    // Each file's hosts and browsers are its own; a few at once keep a
    // loaded machine responsive.
    maxWorkers: 2,
    minWorkers: 1,
  },
});
