// Message search in Debian's Chromium against a real tessary-server: a message far back in a
// long room is found from another room and opened, scrolled into view and highlighted.
import { expect, test } from "@playwright/test";
import { existsSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { SERVER_BIN, startTessaryServer, WEB_ROOT, type TessaryServer } from "./support/server";

test.skip(!existsSync(SERVER_BIN) || !existsSync(join(WEB_ROOT, "index.html")), "tessary-server or the web build is missing");

const ROOM = "history";
let server: TessaryServer;

test.beforeAll(async () => {
  server = await startTessaryServer({ args: ["--open-rooms", ROOM] });
});

test.afterAll(async () => {
  await server?.dispose();
});

/** Another person in the room, typing quickly: a plain relay connection. */
async function writer(): Promise<WebSocket> {
  const ws = new WebSocket(`${server.wsUrl}?room=${ROOM}&device=anon-writer1`, ["tessary.v1"]);
  await new Promise((ok, fail) => {
    ws.once("open", ok);
    ws.once("error", fail);
  });
  return ws;
}

test("a search finds an old message in a long room and opens the room scrolled to it", async ({ page }) => {
  await page.goto(server.appUrl("/"));
  await page.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await page.getByLabel("邮箱").fill(`searcher-${Date.now()}@example.com`);
  await page.getByLabel(/^密码/).fill("searcher-pass-1");
  await page.getByRole("button", { name: "注册" }).click();
  await page.waitForURL(/#\/rooms$/);
  await page.evaluate((r) => (location.hash = r), `#/rooms/${ROOM}`);
  await expect(page.getByText("WS 在线")).toBeVisible();
  const ws = await writer();
  ws.send("the launch code is PERSIMMON-42");
  for (let i = 0; i < 300; i++) ws.send(`filler line ${i}`);
  const list = page.locator(".message-list");
  await expect(list.getByText("filler line 299")).toBeAttached();
  ws.close();

  // From the empty state of the room list, not from inside the room.
  await page.evaluate(() => (location.hash = "#/rooms"));
  await expect(page.locator(".message-list")).toHaveCount(0);
  await page.keyboard.press("Control+k");
  await page.keyboard.type("persimmon");
  const hit = page.getByRole("option").filter({ hasText: "PERSIMMON-42" });
  await expect(hit).toBeVisible();
  await expect(hit.locator("mark")).toHaveText("PERSIMMON");
  await page.keyboard.press("Enter");

  await expect(page).toHaveURL(new RegExp(`#/rooms/${ROOM}$`));
  const found = list.getByText("the launch code is PERSIMMON-42");
  await expect(found).toBeVisible();
  await expect(page.locator(".msg-item.flash")).toContainText("PERSIMMON-42");
  await expect(list.getByText("filler line 299")).not.toBeVisible();
  await expect(page.locator(".msg-item.flash")).toHaveCount(0);
  await expect(page.getByRole("listbox")).toHaveCount(0);
});
