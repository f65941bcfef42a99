// Builds the benchmark page from the client's own sources.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { benchClientDefines } from "../client-defines.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root: here,
  base: "./",
  logLevel: "warn",
  oxc: { jsx: { runtime: "automatic" } },
  define: benchClientDefines,
  build: { outDir: fileURLToPath(new URL("../../build/bench-agent-runs", import.meta.url)), emptyOutDir: true },
});
