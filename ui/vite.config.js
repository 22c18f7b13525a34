import { defineConfig } from "vite";

// The page is served by the program from its embedded asset table under absolute paths, so the
// build keeps every asset as a file (no inlining) and writes straight into the repository's dist/.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2020",
  },
});
