import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The shell serves dist/ from memory under a policy whose connect-src holds only the
// bridge, so the build holds module scripts (the page's, and the Markdown step's two,
// imported on first use) and one stylesheet, with nothing preloaded (a preload would
// fetch) and no asset inlined into the script.
export default defineConfig({
  plugins: [svelte()],
  clearScreen: false,
  server: { port: 1420, strictPort: true, host: "localhost" },
  // Tests that mount components need Svelte's browser runtime.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    include: ["src/**/*.test.js"],
    environment: "node",
    // A hang limit, not a budget: a loaded two-core machine renders hundreds of sanitized
    // replies in jsdom slowly. Tests that guard against slow growth compare times instead
    // (src/lib/testing/growth.js).
    testTimeout: 180_000,
    hookTimeout: 180_000,
  },
});
