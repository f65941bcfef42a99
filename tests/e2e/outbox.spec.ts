// The kept outbox in Debian's Chromium against a real tessary-server: a message typed while
// the server is down, with the page reloaded before it comes back, reaches the room once.
import { expect, test } from "@playwright/test";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";
import WebSocket from "ws";
import { freePort, SERVER_BIN, startTessaryServer, WEB_ROOT, type TessaryServer } from "./support/server";

test.skip(!existsSync(SERVER_BIN) || !existsSync(join(WEB_ROOT, "index.html")), "tessary-server or the web build is missing");
test.setTimeout(90_000);

const ROOM = "kept";
let server: TessaryServer;
// The page comes from a server of its own, so that it can be reloaded while the service is down.
let web: Server;
let webOrigin: string;

const TYPES: Record<string, string> = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

const serverArgs = () => ["--open-rooms", ROOM, "--cors-origin", webOrigin];

test.beforeAll(async () => {
  const port = await freePort();
  webOrigin = `http://127.0.0.1:${port}`;
  web = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", webOrigin).pathname)).replace(/^(\.\.[/\\])+/, "");
    try {
      const file = path === "/" ? "index.html" : path;
      const body = await readFile(join(WEB_ROOT, file));
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((ok) => web.listen(port, "127.0.0.1", ok));
  server = await startTessaryServer({ args: serverArgs() });
});

test.afterAll(async () => {
  await server?.dispose();
  web?.close();
});

const appUrl = (route: string) =>
  `${webOrigin}/?auth=${encodeURIComponent(server.base)}&relay=${encodeURIComponent(server.wsUrl)}#${route}`;

/** Every chat frame the room holds, as a newcomer asking for the whole backlog sees it. */
async function roomFrames(): Promise<string[]> {
  const ws = new WebSocket(`${server.wsUrl}?room=${ROOM}&device=anon-count1&since=0`, ["tessary.envelope.v1", "tessary.v1"]);
  const frames: string[] = [];
  await new Promise<void>((done, fail) => {
    let last = -1;
    ws.on("message", (data) => {
      const msg = JSON.parse(String(data)) as { kind?: string; seq?: number; frame?: string };
      // The backlog ends at the greeting's number.
      if (msg.kind === "relay-hello") {
        last = msg.seq!;
        if (last === 0) done();
      } else if (msg.kind === "relay-envelope") {
        frames.push(msg.frame!);
        if (msg.seq! >= last) done();
      }
    });
    ws.once("error", fail);
  });
  ws.close();
  return frames.filter((f) => !f.startsWith("{"));
}

test("a message typed while the server is down, the page reloaded before it returns, arrives once", async ({ page }) => {
  await page.goto(appUrl("/"));
  await page.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await page.getByLabel("邮箱").fill(`kept-${Date.now()}@example.com`);
  await page.getByLabel(/^密码/).fill("kept-pass-1");
  await page.getByRole("button", { name: "注册" }).click();
  await page.waitForURL(/#\/rooms$/);
  await page.evaluate((r) => (location.hash = r), `#/rooms/${ROOM}`);
  await expect(page.getByText("WS 在线")).toBeVisible();
  const field = page.getByRole("textbox", { name: "消息" });
  await field.fill("before the outage");
  await field.press("Enter");
  await expect.poll(roomFrames).toEqual(["before the outage"]);

  const { dataDir, port } = server;
  await server.stop();
  await expect(page.getByText("WS 在线")).toHaveCount(0);
  await field.fill("typed while down");
  await field.press("Enter");
  await expect(page.getByLabel("等待发送")).toHaveCount(1);

  // A restart of the app while the server is still away: the account and the message are kept.
  await page.reload();
  await expect(page.getByRole("status").filter({ hasText: "离线" })).toBeVisible();
  await expect(page.getByText("typed while down")).toBeVisible();
  await expect(page.getByLabel("等待发送")).toHaveCount(1);

  server = await startTessaryServer({ dataDir, port, args: serverArgs() });
  await expect(page.getByText("WS 在线")).toBeVisible({ timeout: 40_000 });
  await expect(page.getByLabel("等待发送")).toHaveCount(0);
  await expect.poll(roomFrames).toEqual(["before the outage", "typed while down"]);

  // Another restart of the app finds it in the relay's replay and sends nothing again.
  await page.reload();
  await expect(page.getByText("WS 在线")).toBeVisible();
  await expect(page.getByText("typed while down")).toHaveCount(1);
  // Sends keep their order, so a copy sent again would come before this one.
  await field.fill("after the restart");
  await field.press("Enter");
  await expect.poll(roomFrames).toEqual(["before the outage", "typed while down", "after the restart"]);
});
