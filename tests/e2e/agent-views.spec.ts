// The agent views in Debian's Chromium against a real tessary-server, with a scripted agent host
// on the agent endpoint: a live terminal renders colours, cursor movement and split characters,
// sends typed keys, debounced resizes and cancels, recolours with the theme; an approval card
// signs a decision that the agent side verifies against the caller's registered key.
import { expect, test, type Page } from "@playwright/test";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { Ed25519Verifier } from "../../packages/protocol/ts/src/index";
import { AGENT_TOKEN, openAgentSocket, SERVER_BIN, startTessaryServer, WEB_ROOT, type TessaryServer } from "./support/server";

// Outside test-results, which every Playwright run empties.
const SHOTS = process.env.AGENT_VIEWS_SHOTS ?? join(tmpdir(), "tessary-agent-views-shots");
/** Longer than the 60 ms resize debounce plus a frame, with room for a loaded machine. */
const SETTLE_MS = 600;

test.skip(!existsSync(SERVER_BIN) || !existsSync(join(WEB_ROOT, "index.html")), "server or client build missing");
test.describe.configure({ mode: "serial" });
test.setTimeout(60_000);

test.use({ viewport: { width: 1200, height: 800 } });

// A server of this file's own, so its agent endpoint starts with no agents.
let server: TessaryServer;
let base: string;

test.beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startTessaryServer();
  base = server.base;
});

test.afterAll(async () => {
  await server?.dispose();
});

interface Frame {
  kind?: string;
  [key: string]: unknown;
}

/** A scripted agent host on the agent endpoint, joined to one room. */
class ScriptedAgent {
  readonly frames: Frame[] = [];
  private constructor(
    private readonly ws: WebSocket,
    readonly room: string,
  ) {
    ws.on("message", (data: unknown) => {
      const msg = JSON.parse(String(data)) as { type: string; text?: string };
      if (msg.type !== "frame" || !msg.text?.startsWith("{")) return;
      try {
        this.frames.push(JSON.parse(msg.text) as Frame);
      } catch {
        // plain chat text
      }
    });
  }

  static async connect(room: string): Promise<ScriptedAgent> {
    const ws = await openAgentSocket(server);
    const welcome = new Promise<void>((done) => ws.once("message", () => done()));
    ws.send(JSON.stringify({ type: "hello", version: 1, device_id: "scripted-agent", rooms: [room] }));
    await welcome;
    ws.send(JSON.stringify({ type: "adapters", adapters: [{ id: "coder", description: null, trust_scope: "confirm-each", usages: [] }] }));
    return new ScriptedAgent(ws, room);
  }

  send(frame: object): void {
    this.ws.send(JSON.stringify({ type: "send", room: this.room, frame }));
  }

  output(invocation: string, bytes: Uint8Array | string): void {
    const data = typeof bytes === "string" ? Buffer.from(bytes, "utf8") : Buffer.from(bytes);
    this.send({ kind: "agent-output", adapter_id: "coder", invocation_id: invocation, data_b64: data.toString("base64") });
  }

  end(invocation: string, reason: string): void {
    this.send({ kind: "agent-output-eof", adapter_id: "coder", invocation_id: invocation, reason });
  }

  of(kind: string, invocation?: string): Frame[] {
    return this.frames.filter((f) => f.kind === kind && (invocation === undefined || f.invocation_id === invocation));
  }

  close(): void {
    this.ws.close();
  }
}

const PASSWORD = "agent-views-123";

async function signUp(): Promise<{ email: string; id: string }> {
  const email = `agent-views-${Date.now()}-${Math.random().toString(36).slice(2, 6)}@example.com`;
  const post = await fetch(`${base}/auth/password/signup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password: PASSWORD }),
  });
  const { session } = (await post.json()) as { session: string };
  const me = await fetch(`${base}/auth/me`, { headers: { Authorization: `Bearer ${session}` } });
  const { user } = (await me.json()) as { user: { id: string } };
  return { email, id: user.id };
}

/** Signs in through the password form and opens the room. */
async function openRoom(page: Page, email: string, room: string): Promise<void> {
  await page.goto(server.appUrl("/"));
  await page.getByLabel("邮箱").fill(email);
  await page.getByLabel(/^密码/).fill(PASSWORD);
  await page.getByRole("button", { name: "登录" }).click();
  await page.waitForURL(/#\/rooms$/);
  await page.evaluate((r) => (location.hash = `#/rooms/${encodeURIComponent(r)}`), room);
  // The composer opens once the relay connection is up; a loaded machine may take a while.
  await expect(page.locator("textarea").first()).toBeEnabled({ timeout: 30_000 });
}

function block(page: Page, invocation: string) {
  return page.locator(".term-block", { has: page.locator(`[data-invocation="${invocation}"]`) });
}

async function screenText(page: Page, invocation: string): Promise<string> {
  return block(page, invocation)
    .locator(".xterm-rows")
    .evaluate((rows) => [...rows.children].map((r) => (r.textContent ?? "").trimEnd()).join("\n"));
}

async function settled(agent: ScriptedAgent, kind: string, invocation: string): Promise<number> {
  let count = -1;
  for (;;) {
    const now = agent.of(kind, invocation).length;
    if (now === count) return now;
    count = now;
    await new Promise((r) => setTimeout(r, SETTLE_MS));
  }
}

let roomSerial = 0;
const newRoom = () => `views-${Date.now().toString(36)}-${++roomSerial}`;

test("a live terminal renders output, sends keys and one debounced resize, and cancels", async ({ page }) => {
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);
  const user = await signUp();
  await openRoom(page, user.email, room);

  const inv = "inv_render_1";
  agent.output(inv, "\x1b[31mred\x1b[0m plain\nabc\x1b[2Dx\n");
  const zhong = Buffer.from("中文", "utf8"); // 中 = e4 b8 ad
  agent.output(inv, zhong.subarray(0, 2));
  await expect(block(page, inv).locator(".xterm-rows")).toBeVisible();
  agent.output(inv, zhong.subarray(2));
  await expect.poll(() => screenText(page, inv)).toContain("中文");
  const text = await screenText(page, inv);
  expect(text).toContain("red plain");
  expect(text).toContain("axc"); // cursor moved back two columns before writing "x"
  expect(text).not.toContain("\ufffd");
  await expect(block(page, inv).locator(".xterm-rows span", { hasText: "red" }).first()).toHaveClass(/xterm-fg-1/);
  await expect(block(page, inv).getByText("运行中…")).toBeVisible();

  // Sizes: reported at creation, then one debounced report for one window resize.
  await expect.poll(() => agent.of("terminal-resize", inv).length).toBeGreaterThanOrEqual(2);
  const before = await settled(agent, "terminal-resize", inv);
  const first = agent.of("terminal-resize", inv)[0]!;
  await page.setViewportSize({ width: 1100, height: 800 });
  await expect.poll(() => agent.of("terminal-resize", inv).length).toBe(before + 1);
  await page.waitForTimeout(SETTLE_MS);
  expect(agent.of("terminal-resize", inv).length).toBe(before + 1);
  const narrower = agent.of("terminal-resize", inv).at(-1)!;
  expect(narrower.cols as number).toBeLessThan(first.cols as number);
  expect(narrower.cols as number).toBeGreaterThanOrEqual(40);

  // Too narrow a window: the fitted size is reported, then the 40-column minimum that stays.
  await page.setViewportSize({ width: 860, height: 800 });
  await expect.poll(() => agent.of("terminal-resize", inv).length).toBe(before + 3);
  const [fitted, kept] = agent.of("terminal-resize", inv).slice(-2);
  expect(fitted!.cols as number).toBeLessThan(40);
  expect(kept).toMatchObject({ cols: 40, rows: fitted!.rows });
  await page.setViewportSize({ width: 1200, height: 800 });

  // Enlarged: an overlay 16 px from the window's edges; each toggle reports the size again.
  const reports = agent.of("terminal-resize", inv).length;
  await block(page, inv).getByRole("button", { name: "放大终端" }).click();
  const overlay = page.locator(".term-block.expanded");
  await expect(overlay).toBeVisible();
  expect(await overlay.boundingBox()).toMatchObject({ x: 16, y: 16, width: 1200 - 32, height: 800 - 32 });
  await expect.poll(() => agent.of("terminal-resize", inv).length).toBeGreaterThan(reports);
  expect(agent.of("terminal-resize", inv).at(-1)!.rows as number).toBeGreaterThan(first.rows as number);
  await page.screenshot({ path: join(SHOTS, "expanded-light.png") });
  const expandedReports = agent.of("terminal-resize", inv).length;
  await page.keyboard.press("Escape"); // a key for the remote program, not for the overlay
  await expect(overlay).toBeVisible();
  await overlay.getByRole("button", { name: "收起终端" }).click();
  await expect(overlay).toHaveCount(0);
  await expect.poll(() => agent.of("terminal-resize", inv).length).toBeGreaterThan(expandedReports);

  // Typing goes out byte for byte, Enter as a carriage return.
  await block(page, inv).locator(".term-frame").click();
  await page.keyboard.type("ls -l");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Control+C");
  await expect.poll(() => agent.of("terminal-input", inv).map((f) => f.data).join("")).toBe("\x1bls -l\r\x03");


  // Cancel: the agent answers, the block ends as cancelled.
  await block(page, inv).getByRole("button", { name: "取消" }).click();
  await expect(block(page, inv).getByText("正在取消…")).toBeVisible();
  await expect.poll(() => agent.of("cancel-invocation", inv).length).toBe(1);
  agent.end(inv, "cancelled");
  await expect(block(page, inv).getByText("已取消")).toBeVisible();
  await expect(block(page, inv).getByText("✓ 完成")).toBeVisible();
  await expect(block(page, inv).getByRole("button", { name: "取消" })).toHaveCount(0);

  // Keys after the end go nowhere.
  const sentBefore = agent.of("terminal-input", inv).length;
  await block(page, inv).locator(".term-frame").click();
  await page.keyboard.type("zz");
  await page.waitForTimeout(SETTLE_MS);
  expect(agent.of("terminal-input", inv).length).toBe(sentBefore);
  agent.close();
});

test("a finished terminal is only as tall as its output, and its end state shows in the list", async ({ page }) => {
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);
  const user = await signUp();
  await openRoom(page, user.email, room);
  const height = async (inv: string) => (await block(page, inv).locator(".term-frame").boundingBox())!.height;

  agent.output("inv_short", "one line\n");
  await expect.poll(() => screenText(page, "inv_short")).toContain("one line");
  expect(await height("inv_short")).toBe(360);
  agent.end("inv_short", "done");
  await expect.poll(() => height("inv_short")).toBeLessThan(120);
  await expect(block(page, "inv_short").getByText("已完成")).toBeInViewport({ ratio: 1 });

  // Long output keeps the full frame, and the end state under it is still in view.
  agent.output("inv_long", Array.from({ length: 60 }, (_, i) => `line ${i}`).join("\n") + "\n");
  await expect.poll(() => screenText(page, "inv_long")).toContain("line 59");
  agent.end("inv_long", "done");
  await expect(block(page, "inv_long").getByText("已完成")).toBeInViewport({ ratio: 1 });
  expect(await height("inv_long")).toBe(360);
  agent.close();
});

test("a terminal scrolled far away gives up its widget and comes back showing its output, in colour", async ({ page }) => {
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);
  const user = await signUp();
  await openRoom(page, user.email, room);
  const colourOf = (inv: string, text: string) =>
    block(page, inv)
      .locator(".xterm-rows span", { hasText: text })
      .first()
      .evaluate((el) => getComputedStyle(el).color);

  agent.output("inv_far", "\x1b[31mred before\x1b[0m\r\nplain before\r\n");
  await expect.poll(() => screenText(page, "inv_far")).toContain("plain before");
  const red = await colourOf("inv_far", "red before");
  expect(red).not.toBe(await colourOf("inv_far", "plain before"));

  // Later runs push it far above the view; it keeps streaming meanwhile.
  for (let i = 0; i < 8; i++) agent.output(`inv_next${i}`, `next ${i}\r\n`);
  await expect.poll(() => screenText(page, "inv_next7")).toContain("next 7");
  await expect(block(page, "inv_far").locator(".xterm")).toHaveCount(0);
  agent.output("inv_far", "\x1b[32mgreen while away\x1b[0m\r\n");
  agent.end("inv_far", "done");
  await expect.poll(() => page.locator(".term-host .xterm").count()).toBeLessThanOrEqual(6);

  await page.locator(".message-list").evaluate((el) => (el.scrollTop = 0));
  await expect.poll(() => screenText(page, "inv_far")).toContain("green while away");
  expect(await screenText(page, "inv_far")).toContain("plain before");
  expect(await colourOf("inv_far", "red before")).toBe(red);
  const green = await colourOf("inv_far", "green while away");
  expect([red, "rgb(17, 17, 17)", "rgb(232, 234, 237)"]).not.toContain(green);
  await expect(block(page, "inv_far").getByText("已完成")).toBeVisible();

  // The room opened again reads the finished run's output from the store when it is drawn.
  await page.reload();
  await expect(page.locator("textarea").first()).toBeEnabled({ timeout: 30_000 });
  await page.locator(".message-list").evaluate((el) => (el.scrollTop = 0));
  await expect.poll(() => screenText(page, "inv_far")).toContain("green while away");
  expect(await screenText(page, "inv_far")).toContain("plain before");
  expect(await colourOf("inv_far", "red before")).toBe(red);
  expect(await colourOf("inv_far", "green while away")).toBe(green);
  agent.close();
});

test("the theme switch recolours running and finished terminals", async ({ page }) => {
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);
  const user = await signUp();
  await openRoom(page, user.email, room);
  await page.locator(".theme-toggle").click(); // system → light
  await expect(page.locator("html")).toHaveAttribute("data-theme", "light");

  agent.output("inv_done", "\x1b[32mbuild ok\x1b[0m\n\x1b[1;34mdone\x1b[0m in 2.1s\n");
  agent.end("inv_done", "done");
  agent.output("inv_live", "$ npm test\n\x1b[33mRUNS\x1b[0m src/app.test.ts\n");
  await expect(block(page, "inv_done").getByText("已完成")).toBeVisible();
  await expect.poll(() => screenText(page, "inv_live")).toContain("RUNS");

  const foreground = (inv: string) => block(page, inv).locator(".xterm-rows").evaluate((el) => getComputedStyle(el).color);
  expect(await foreground("inv_done")).toBe("rgb(17, 17, 17)");
  expect(await foreground("inv_live")).toBe("rgb(17, 17, 17)");
  const shoot = async (theme: string) => {
    for (const [inv, name] of [["inv_done", "finished"], ["inv_live", "running"]] as const) {
      await block(page, inv).scrollIntoViewIfNeeded();
      await block(page, inv).screenshot({ path: join(SHOTS, `${name}-${theme}.png`) });
    }
  };
  await shoot("light");

  await page.locator(".theme-toggle").click(); // light → dark
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect.poll(() => foreground("inv_done")).toBe("rgb(232, 234, 237)");
  expect(await foreground("inv_live")).toBe("rgb(232, 234, 237)");
  await shoot("dark");
  agent.close();
});

test("the caller approves, and the agent side verifies the signature against the registered key", async ({ page }) => {
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);
  const user = await signUp();
  await openRoom(page, user.email, room);

  const prompt = "rm -rf ./build && 重新构建";
  const sha = createHash("sha256").update(prompt, "utf8").digest("hex");
  agent.send({
    kind: "approval-request",
    invocation_id: "inv_appr",
    caller_user_id: user.id,
    room_id: room,
    adapter_id: "coder",
    prompt,
    prompt_sha256: sha,
    expires_at: Date.now() + 120_000,
  });
  await expect(page.getByText(prompt)).toBeVisible();
  await page.getByRole("button", { name: "批准并执行" }).click();
  await expect(page.getByText("已发送签名，等待 agent 执行")).toBeVisible();
  await expect.poll(() => agent.of("approval-response", "inv_appr").length).toBe(1);
  const response = agent.of("approval-response", "inv_appr")[0]!;
  await page.locator(".approval-card").screenshot({ path: join(SHOTS, "approval-sent.png") });

  // What the agent host does before running anything.
  const bytes = Buffer.from(response.payload_b64 as string, "base64");
  const payload = JSON.parse(bytes.toString("utf8")) as Record<string, unknown>;
  expect(payload).toEqual({
    adapter_id: "coder",
    caller_user_id: user.id,
    decision: "approve",
    invocation_id: "inv_appr",
    prompt_sha256: createHash("sha256").update(prompt, "utf8").digest("hex"),
    room_id: room,
    ts: payload.ts,
    version: 1,
  });
  const keys = await fetch(`${base}/agent/users/${user.id}/pubkeys`, { headers: { Authorization: `Bearer ${AGENT_TOKEN}` } });
  const { pubkeys } = (await keys.json()) as { pubkeys: { pubkey_b64: string; revoked_at: number | null }[] };
  const registered = pubkeys.find((k) => k.pubkey_b64 === response.pubkey_b64 && k.revoked_at === null);
  expect(registered).toBeTruthy();
  const verifier = Ed25519Verifier.fromPublicKey(Buffer.from(response.pubkey_b64 as string, "base64"));
  expect(verifier.verify(bytes, Buffer.from(response.signature_b64 as string, "base64"))).toBe(true);
  agent.close();
});
