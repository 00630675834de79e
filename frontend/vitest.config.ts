import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";

// The unit tests cover the page's pure functions and stores; what a person
// sees is tested in a real browser against the real back end (e2e/).
export default defineConfig({
  plugins: [vue()],
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    setupFiles: ["./vitest.setup.ts"],
  },
});
