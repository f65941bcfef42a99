// Builds the benchmark page from the client's own sources; the profiling build of React
// reports how long each commit took.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root: here,
  base: "./",
  logLevel: "warn",
  // JSX goes through the bundler's own transform; the React plugin adds only development refresh.
  oxc: { jsx: { runtime: "automatic" } },
  resolve: { alias: [{ find: /^react-dom\/client$/, replacement: "react-dom/profiling" }] },
  define: {
    __BUILD_TIME__: JSON.stringify("bench"),
    __APP_VERSION__: JSON.stringify("bench"),
    __GIT_COMMIT__: JSON.stringify("0".repeat(40)),
    __AGENT_AUTH_TOKEN__: JSON.stringify("bench"),
    __AGENT_RELAY_URL__: JSON.stringify("ws://127.0.0.1:9/agent/connect"),
  },
  build: { outDir: fileURLToPath(new URL("../../build/bench-conversation", import.meta.url)), emptyOutDir: true },
});
