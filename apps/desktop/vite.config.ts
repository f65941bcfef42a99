import { execSync } from "node:child_process";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Build constants are fixed at build time; the settings panel shows them.
function gitCommit(): string {
  try {
    return execSync("git rev-parse HEAD", { stdio: ["ignore", "pipe", "ignore"] }).toString().trim();
  } catch {
    return "0".repeat(40);
  }
}

function buildTime(now: Date): string {
  const iso = now.toISOString(); // 2026-05-27T01:07:54.123Z
  return `${iso.slice(0, 10)} ${iso.slice(11, 19)} UTC`;
}

const commit = gitCommit();
const version = "0.0.1";

// Generated agent host files: the token the agent host presents (the shipped one is a placeholder)
// and the production relay's agent endpoint.
const agentAuthToken = process.env.TESSARY_AGENT_AUTH_TOKEN || "zvek";
const agentRelayUrl =
  process.env.TESSARY_AGENT_RELAY_URL || `wss://${process.env.VITE_TESSARY_SERVICE_HOST || "tessary.app"}/agent/connect`;

export default defineConfig({
  // Relative asset paths: the same build is served from the shell's scheme root and from /app/.
  base: "./",
  plugins: [react()],
  define: {
    __BUILD_TIME__: JSON.stringify(buildTime(new Date())),
    __APP_VERSION__: JSON.stringify(`${version}-${commit.slice(0, 7)}`),
    __GIT_COMMIT__: JSON.stringify(commit),
    __AGENT_AUTH_TOKEN__: JSON.stringify(agentAuthToken),
    __AGENT_RELAY_URL__: JSON.stringify(agentRelayUrl),
  },
  // Source maps are written but not referenced from the scripts: scripts/build-client moves them
  // out of dist/ (which the shell embeds and the server serves) into dist-maps/.
  build: { sourcemap: "hidden", outDir: "dist", emptyOutDir: true },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
