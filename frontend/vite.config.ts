import { defineConfig, version as viteVersion, type Plugin } from "vite";
import vue from "@vitejs/plugin-vue";

// The variable Inter package names its family "Inter Variable"; the page's
// type asks for "Inter", so the package's faces are served under that name.
function interFamily(): Plugin {
  return {
    name: "tolvaren-inter-family",
    enforce: "pre",
    transform(code, id) {
      if (!id.includes("@fontsource-variable/inter") || !id.endsWith(".css")) return null;
      return { code: code.replace(/font-family:\s*(['"])Inter Variable\1/g, "font-family: 'Inter'"), map: null };
    },
  };
}

// The shell serves the built folder from inside the executable under a strict
// content security policy: no inline script, no eval, fonts and scripts only
// from the page's own origin. Every asset is emitted as its own file with a
// hashed name, none inlined as a data address.
export default defineConfig({
  plugins: [interFamily(), vue()],
  base: "/",
  // The About tab names the tool that built the page.
  define: { __FRONTEND_BUILD_TOOL__: JSON.stringify(`Vite ${viteVersion}`) },
  // What a build with TOLVAREN_DEV_SERVER loads instead of the embedded page.
  server: { host: "127.0.0.1", port: 1430, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
  },
});
