// Builds the benchmark page from the client's own sources.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root: here,
  base: "./",
  logLevel: "warn",
  oxc: { jsx: { runtime: "automatic" } },
  define: {
    __BUILD_TIME__: JSON.stringify("bench"),
    __APP_VERSION__: JSON.stringify("bench"),
    __GIT_COMMIT__: JSON.stringify("0".repeat(40)),
    __AGENT_AUTH_TOKEN__: JSON.stringify("bench"),
    __AGENT_RELAY_URL__: JSON.stringify("ws://127.0.0.1:9/agent/connect"),
  },
  build: { outDir: fileURLToPath(new URL("../../build/bench-terminal", import.meta.url)), emptyOutDir: true },
});
