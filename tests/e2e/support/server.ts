// Shared harness: a real tessary-server for browser specs.
//
//   import { test, expect } from "./support/server";
//   test("…", async ({ page, server }) => {
//     await page.goto(server.appUrl("/rooms"));          // the web build, pointed at this server
//     const link = server.lastMailedLink("a@example.com"); // newest e-mailed link, same overrides
//   });
//
// `server` is one tessary-server per worker, on a free loopback port, with a
// temporary data directory and `--mail-file`, serving apps/desktop/dist at /app/.
// `startTessaryServer()` starts another one by hand: a spec that needs a server of
// its own starts it in beforeAll and calls `dispose()` in afterAll; a restart test
// passes the old `dataDir` and `port` so clients reconnect to the same address.
// `freePort()` finds a loopback port nothing listens on; `openAgentSocket(server)` connects
// to its agent endpoint as an agent host would, with `AGENT_TOKEN`. Members:
//   base        "http://127.0.0.1:PORT" (also the auth base)
//   wsUrl       "ws://127.0.0.1:PORT/ws" (the relay)
//   appUrl(r)   the web app at hash route r, with ?auth=…&relay=… so the page talks to this server
//   lastMailedLink(to?)  the newest mailed link (to one address), rewritten like appUrl; throws if none
//   stop(signal?)        ends the process (SIGTERM by default; "SIGKILL" for crash tests)
//   dispose()            stops it and removes its data directory
import { test as base, expect } from "@playwright/test";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import WebSocket from "ws";

const ROOT = resolve(import.meta.dirname, "../../..");
export const SERVER_BIN = join(ROOT, process.env.BUILD_DIR ?? "build", "apps/server/tessary-server");
export const WEB_ROOT = join(ROOT, "apps/desktop/dist");
/** Placeholder agent token the server accepts on loopback when none is configured. */
export const AGENT_TOKEN = "zvek";
/** How long a starting server may take to answer before the test fails. */
const START_TIMEOUT_MS = 10_000;

export interface TessaryServer {
  base: string;
  wsUrl: string;
  port: number;
  dataDir: string;
  mailFile: string;
  appUrl(route?: string): string;
  lastMailedLink(to?: string): string;
  stop(signal?: NodeJS.Signals): Promise<void>;
  dispose(): Promise<void>;
}

export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => done(port));
    });
  });
}

export async function startTessaryServer(
  options: { dataDir?: string; port?: number; args?: string[] } = {},
): Promise<TessaryServer> {
  if (!existsSync(SERVER_BIN)) throw new Error(`tessary-server is not built at ${SERVER_BIN}`);
  const port = options.port ?? (await freePort());
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), "tessary-e2e-"));
  const mailFile = join(dataDir, "mail.jsonl");
  const child: ChildProcess = spawn(
    SERVER_BIN,
    ["--listen", `127.0.0.1:${port}`, "--data-dir", dataDir, "--web-root", WEB_ROOT, "--mail-file", mailFile, ...(options.args ?? [])],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  child.stderr?.on("data", (d: Buffer) => (log += d.toString()));
  const base = `http://127.0.0.1:${port}`;
  const overrides = `?auth=${encodeURIComponent(base)}&relay=${encodeURIComponent(`ws://127.0.0.1:${port}/ws`)}`;
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`tessary-server exited: ${log}`);
    try {
      if ((await fetch(`${base}/healthz`)).ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`tessary-server did not start at ${base}: ${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const server: TessaryServer = {
    base,
    wsUrl: `ws://127.0.0.1:${port}/ws`,
    port,
    dataDir,
    mailFile,
    appUrl: (route = "/") => `${base}/app/${overrides}#${route}`,
    lastMailedLink(to?: string) {
      const mails = existsSync(mailFile)
        ? readFileSync(mailFile, "utf8")
            .split("\n")
            .filter(Boolean)
            .map((l) => JSON.parse(l) as { to: string; link: string })
            .filter((m) => to === undefined || m.to === to)
        : [];
      const link = mails.at(-1)?.link;
      if (!link) throw new Error(`no mail${to ? ` to ${to}` : ""}`);
      const hash = link.indexOf("#");
      return `${link.slice(0, hash)}${overrides}${link.slice(hash)}`;
    },
    async stop(signal: NodeJS.Signals = "SIGTERM") {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill(signal);
        await exited;
      }
    },
    async dispose() {
      await server.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return server;
}

/** An open WebSocket on the server's agent endpoint, authorised as an agent host. */
export async function openAgentSocket(server: TessaryServer): Promise<WebSocket> {
  const ws = new WebSocket(`${server.base.replace("http", "ws")}/agent/connect`, { headers: { Authorization: `Bearer ${AGENT_TOKEN}` } });
  await new Promise<void>((done, fail) => {
    ws.once("open", () => done());
    ws.once("error", fail);
  });
  return ws;
}

/** Playwright's test with a `server` fixture: one server per worker, removed afterwards. */
export const test = base.extend<object, { server: TessaryServer }>({
  server: [
    // Playwright reads a fixture's dependencies from this destructuring; it has none.
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const server = await startTessaryServer();
      await use(server);
      await server.dispose();
    },
    { scope: "worker" },
  ],
});

export { expect };
