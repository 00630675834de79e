import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// The shell serves the built folder from inside the executable under a strict
// content security policy: no inline script, no eval, fonts and scripts only
// from the page's own origin. Everything is emitted as files with hashed names.
export default defineConfig({
  plugins: [vue()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
  },
});
