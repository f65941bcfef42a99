// Builds the benchmark page from the client's own sources; the profiling build of React
// reports how long each commit took.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { benchClientDefines } from "../client-defines.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root: here,
  base: "./",
  logLevel: "warn",
  // JSX goes through the bundler's own transform; the React plugin adds only development refresh.
  oxc: { jsx: { runtime: "automatic" } },
  resolve: { alias: [{ find: /^react-dom\/client$/, replacement: "react-dom/profiling" }] },
  define: benchClientDefines,
  build: { outDir: fileURLToPath(new URL("../../build/bench-conversation", import.meta.url)), emptyOutDir: true },
});
