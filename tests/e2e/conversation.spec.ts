// The conversation view in Debian's Chromium against a real tessary-server: two people chat
// both ways, see each other in the members panel, share an image, an HTML file whose script
// must not run and a voice clip, manage rooms through the list's dialogs, pick mentions by
// keyboard, and meet in the same direct-message room.
import { expect, test, type Browser, type Page } from "@playwright/test";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { CHROMIUM_ARGS } from "./playwright.config";
import { openAgentSocket, SERVER_BIN, startTessaryServer, WEB_ROOT, type TessaryServer } from "./support/server";


test.skip(!existsSync(SERVER_BIN) || !existsSync(join(WEB_ROOT, "index.html")), "tessary-server or the web build is missing");
test.describe.configure({ mode: "serial" });
test.setTimeout(60_000);
test.use({
  launchOptions: {
    executablePath: "/usr/bin/chromium",
    // A synthetic microphone that needs no permission prompt, for voice recording.
    args: [...CHROMIUM_ARGS, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"],
  },
});

// A server of this file's own, so its room lists and members start empty. The rooms that two
// people share here are open ones: membership has a spec of its own.
const OPEN_ROOMS = ["chat", "scroll", "voice", "meet"];
let server: TessaryServer;

test.beforeAll(async () => {
  server = await startTessaryServer({ args: ["--open-rooms", OPEN_ROOMS.join(",")] });
});

test.afterAll(async () => {
  await server?.dispose();
});

const app = (route = "/") => server.appUrl(route);

/** A 1 × 1 picture. */
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

// The client works under its content security policy: nothing it does is refused.
const policyViolations: string[] = [];
test.afterEach(() => {
  expect(policyViolations).toEqual([]);
});

let serial = 0;
const uniq = (what: string) => `${what}-${Date.now()}-${++serial}`;

/** A fresh browser context with a new account, left on the room list. */
async function signedUp(browser: Browser, who: string): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) policyViolations.push(m.text());
  });
  await page.goto(app("/"));
  await page.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await page.getByLabel("邮箱").fill(`${uniq(who)}@example.com`);
  await page.getByLabel(/^密码/).fill(`${who}-pass-1`);
  await page.getByRole("button", { name: "注册" }).click();
  await page.waitForURL(/#\/rooms$/);
  return page;
}

async function openRoom(page: Page, route: string) {
  await page.evaluate((r) => (location.hash = r), `#/rooms/${route}`);
  await expect(page.getByText("WS 在线")).toBeVisible();
}

const field = (page: Page) => page.getByRole("textbox", { name: "消息" });
const list = (page: Page) => page.locator(".message-list");
const members = (page: Page) => page.getByRole("complementary", { name: "在线成员" });
const rooms = (page: Page) => page.getByRole("complementary", { name: "会话列表" });

async function say(page: Page, text: string) {
  await field(page).fill(text);
  await field(page).press("Enter");
  await expect(field(page)).toHaveValue("");
}

test("two people chat both ways, see each other, and share an image, HTML and a voice clip", async ({ browser }) => {
  const room = "chat";
  const alice = await signedUp(browser, "alice");
  const bob = await signedUp(browser, "bob");
  await openRoom(alice, room);
  await openRoom(bob, `${room}?device=bob`);

  // Presence: each sees the other in the members panel.
  await expect(members(alice).getByTitle("和 bob 单独聊天")).toBeVisible();
  await expect(members(bob).getByTitle(/^和 .+ 单独聊天$/)).toBeVisible();
  await expect(bob.getByText("# " + room)).toBeVisible();

  await say(alice, "你好 bob");
  await expect(list(bob).getByText("你好 bob")).toBeVisible();
  await say(bob, "hi alice, 收到");
  await expect(list(alice).getByText("hi alice, 收到")).toBeVisible();
  await expect(list(alice).locator(".bubble-row.self").getByText("你好 bob")).toBeVisible();
  await expect(list(alice).locator(".bubble-row.other").getByText("hi alice, 收到")).toBeVisible();

  // A very long word stays inside the list.
  await say(alice, "x".repeat(3000));
  const overflow = await list(bob).evaluate((el) => el.scrollWidth - el.clientWidth);
  expect(overflow).toBeLessThanOrEqual(0);

  const html = Buffer.from("<h1>静态内容</h1><script>document.body.innerHTML = 'SCRIPT RAN'</script>");
  const wav = Buffer.alloc(44 + 800);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + 800, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(8000, 28);
  wav.writeUInt16LE(1, 32);
  wav.writeUInt16LE(8, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(800, 40);
  await alice.getByTestId("composer-file").setInputFiles([
    { name: "dot.png", mimeType: "image/png", buffer: PNG },
    { name: "page.html", mimeType: "text/html", buffer: html },
    { name: "clip.wav", mimeType: "audio/wav", buffer: wav },
    { name: "paper.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4") },
  ]);

  await expect(list(bob).getByAltText("dot.png")).toBeVisible();
  const frame = list(bob).locator("iframe[title='page.html']");
  await expect(frame).toHaveAttribute("sandbox", "");
  await expect(bob.frameLocator("iframe[title='page.html']").locator("h1")).toHaveText("静态内容");
  await expect(bob.frameLocator("iframe[title='page.html']").locator("body")).not.toContainText("SCRIPT RAN");
  await expect(list(bob).locator(".voice-name", { hasText: "clip.wav" })).toBeVisible();
  await expect(list(bob).getByRole("button", { name: "播放" })).toBeVisible();
  await expect(list(bob).getByText("paper.pdf")).toHaveCount(0);

  // Enlarging the image covers the window; Escape closes it.
  await list(bob).locator(".media-frame", { hasText: "dot.png" }).getByRole("button", { name: "放大" }).click();
  await expect(bob.getByRole("button", { name: "收起" })).toBeVisible();
  await bob.keyboard.press("Escape");
  await expect(bob.getByRole("button", { name: "收起" })).toHaveCount(0);

  // The one who leaves disappears from the other's panel.
  await bob.context().close();
  await expect(members(alice).getByTitle("和 bob 单独聊天")).toHaveCount(0);
});

test("a new message jumps the list to the end even while older ones are being read", async ({ browser }) => {
  const room = "scroll";
  const reader = await signedUp(browser, "reader");
  const writer = await signedUp(browser, "writer");
  await openRoom(reader, room);
  await openRoom(writer, room);
  // An enlarged picture stays open while messages push its row far out of view.
  await writer.getByTestId("composer-file").setInputFiles([{ name: "big.png", mimeType: "image/png", buffer: PNG }]);
  await list(reader).locator(".media-frame", { hasText: "big.png" }).getByRole("button", { name: "放大" }).click();
  for (let i = 0; i < 60; i++) await say(writer, `line ${i}\n第二行`);
  await expect(list(reader).getByText(/^line 59/)).toBeAttached();
  await expect(reader.getByRole("button", { name: "收起" })).toBeVisible();
  await reader.keyboard.press("Escape");
  await expect(reader.getByRole("button", { name: "收起" })).toHaveCount(0);
  await expect(list(reader).getByText(/^line 59/)).toBeVisible();
  const atEnd = () => list(reader).evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
  await list(reader).evaluate((el) => (el.scrollTop = 0));
  await expect(list(reader).getByText(/^line 0/)).toBeVisible();
  expect(await atEnd()).toBe(false);
  await say(writer, "look here");
  await expect(list(reader).getByText("look here")).toBeVisible();
  await expect.poll(atEnd).toBe(true);
});

test("a recorded voice message reaches the other person as a playable clip", async ({ browser }) => {
  const room = "voice";
  const alice = await signedUp(browser, "talker");
  const bob = await signedUp(browser, "listener");
  await openRoom(alice, room);
  await openRoom(bob, room);
  await alice.getByRole("button", { name: "发语音" }).click();
  await expect(alice.getByRole("button", { name: "停止录音" })).toBeVisible();
  await alice.waitForTimeout(800);
  await alice.getByRole("button", { name: "停止录音" }).click();
  await expect(alice.getByRole("button", { name: "发语音" })).toBeVisible();
  await expect(list(bob).locator(".voice-name")).toHaveText(/^voice-.+\.webm$/);
  await expect(list(alice).locator(".bubble-row.self .voice-player")).toBeVisible();
});

test("the room list creates, renames, clears and deletes rooms, and shows previews and badges", async ({ browser }) => {
  const page = await signedUp(browser, "lists");
  await expect(rooms(page).getByRole("link", { name: /主会话/ })).toBeVisible();

  await rooms(page).getByRole("button", { name: "新建会话" }).click();
  const prompt = page.getByRole("dialog", { name: "新建会话" });
  await prompt.getByRole("textbox").fill("Hello World");
  await prompt.getByRole("button", { name: "创建" }).click();
  await page.waitForURL(/#\/rooms\/hello-world$/);
  await expect(page.getByText("WS 在线")).toBeVisible();

  // A Chinese name keeps its characters in the id and the address.
  await rooms(page).getByRole("button", { name: "新建会话" }).click();
  await page.getByRole("dialog", { name: "新建会话" }).getByRole("textbox").fill("与 AI 结对");
  await page.getByRole("dialog", { name: "新建会话" }).getByRole("button", { name: "创建" }).click();
  await expect(page.getByText("# 与-ai-结对")).toBeVisible();
  await expect(page.getByText("WS 在线")).toBeVisible();
  await expect(rooms(page).getByRole("link", { name: /与 AI 结对/ })).toHaveAttribute("aria-current", "page");
  await rooms(page).getByRole("link", { name: /Hello World/ }).click();
  await expect(page.getByText("WS 在线")).toBeVisible();

  await say(page, "第一条消息");
  const card = rooms(page).getByRole("link", { name: /Hello World/ });
  await expect(card).toContainText("第一条消息");
  await expect(card).toHaveAttribute("aria-current", "page");

  await card.click({ button: "right" });
  await page.getByRole("menuitem", { name: "重命名" }).click();
  const rename = page.getByRole("dialog", { name: "重命名会话" });
  await expect(rename.getByRole("textbox")).toHaveValue("Hello World");
  await rename.getByRole("textbox").fill("Renamed room");
  await rename.getByRole("button", { name: "保存" }).click();
  const renamed = rooms(page).getByRole("link", { name: /Renamed room/ });
  await expect(renamed).toBeVisible();
  await expect(renamed).toHaveAttribute("href", /hello-world$/);

  await renamed.click({ button: "right" });
  await page.getByRole("menuitem", { name: "清空历史" }).click();
  const clear = page.getByRole("dialog", { name: "清空历史" });
  await expect(clear).toContainText('确定清空"Renamed room"的所有消息？');
  await clear.getByRole("button", { name: "清空" }).click();
  await expect(renamed).toContainText("（暂无消息）");
  await expect(renamed).toContainText("—");

  // Unread counts come from the store; opening the room clears them.
  await page.evaluate(
    () =>
      new Promise<void>((done, fail) => {
        const open = indexedDB.open("tessary");
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction("rooms", "readwrite");
          const rooms = tx.objectStore("rooms");
          const get = rooms.get("default");
          get.onsuccess = () => rooms.put({ ...get.result, unread: 120, lastMsgText: "有人找你", lastMsgTs: Date.now() });
          tx.oncomplete = () => {
            open.result.close();
            done();
          };
        };
      }),
  );
  await page.reload();
  const lobby = rooms(page).getByRole("link", { name: /主会话/ });
  await expect(lobby.getByTitle("未读")).toHaveText("99+");
  await expect(lobby).toContainText("有人找你");
  await lobby.click();
  await expect(lobby.getByTitle("未读")).toHaveCount(0);

  // Deleting the open room returns to the empty state; cancelling changes nothing.
  await renamed.click();
  await renamed.click({ button: "right" });
  await page.getByRole("menuitem", { name: "删除会话" }).click();
  await page.getByRole("dialog", { name: "删除会话" }).getByRole("button", { name: "取消" }).click();
  await expect(renamed).toBeVisible();
  await renamed.click({ button: "right" });
  await page.getByRole("menuitem", { name: "删除会话" }).click();
  await page.getByRole("dialog", { name: "删除会话" }).getByRole("button", { name: "删除" }).click();
  await page.waitForURL(/#\/rooms$/);
  await expect(page.getByText("选择一个 Room 开始对话")).toBeVisible();
  await expect(renamed).toHaveCount(0);
});

test("the mention menu works by keyboard and Enter that picks never sends", async ({ browser }) => {
  const page = await signedUp(browser, "mention");
  await openRoom(page, uniq("mentions"));
  await field(page).fill("");
  await field(page).pressSequentially("请 @");
  const menu = page.getByRole("listbox", { name: "adapter 候选" });
  await expect(menu.getByRole("option")).toHaveCount(3);
  await expect(menu.getByRole("option", { selected: true })).toContainText("claude");
  await field(page).press("ArrowDown");
  await field(page).press("ArrowDown");
  await expect(menu.getByRole("option", { selected: true })).toContainText("echo");
  await field(page).press("ArrowDown");
  await expect(menu.getByRole("option", { selected: true })).toContainText("claude");
  await field(page).press("ArrowUp");
  await field(page).press("Enter");
  await expect(field(page)).toHaveValue("请 @echo ");
  await expect(menu).toHaveCount(0);
  await expect(page.getByText("（这里还很安静。", { exact: false })).toBeVisible();
  await field(page).pressSequentially("ping");
  await field(page).press("Enter");
  await expect(list(page).getByText("请 @echo ping")).toBeVisible();
});

test("a direct-message room opened from the members panel is the same room for both people", async ({ browser }) => {
  const room = "meet";
  const amy = await signedUp(browser, "amy");
  const ben = await signedUp(browser, "ben");
  await openRoom(amy, room);
  await openRoom(ben, room);
  // Each opens the other in turn (whoever leaves the room also leaves the other's panel).
  await members(amy).getByTitle(/^和 .+ 单独聊天$/).click();
  await amy.waitForURL(/#\/rooms\/dm-/);
  const fromAmy = amy.url().split("#")[1];
  await amy.goBack();
  await expect(amy.getByText(`# ${room}`)).toBeVisible();
  await members(ben).getByTitle(/^和 .+ 单独聊天$/).click();
  await ben.waitForURL(/#\/rooms\/dm-/);
  expect(ben.url().split("#")[1]).toBe(fromAmy);
  await amy.goForward();
  await expect(amy.getByText("WS 在线")).toBeVisible();
  await expect(ben.getByText("WS 在线")).toBeVisible();
  await say(amy, "私聊一下");
  await expect(list(ben).getByText("私聊一下")).toBeVisible();
});

test("a narrow window shows the conversation alone", async ({ browser }) => {
  const page = await signedUp(browser, "narrow");
  await openRoom(page, uniq("narrow"));
  await expect(members(page)).toBeVisible();
  await expect(rooms(page)).toBeVisible();
  await page.setViewportSize({ width: 700, height: 800 });
  await expect(members(page)).toBeHidden();
  await expect(rooms(page)).toBeHidden();
  await say(page, "still here");
  await expect(list(page).getByText("still here")).toBeVisible();

  // A button shows the list over the room, and opening a room from it puts it away.
  const toggle = page.getByRole("button", { name: "☰ 会话列表" });
  await toggle.click();
  await expect(rooms(page)).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(rooms(page)).toBeHidden();
  await toggle.click();
  const here = page.url();
  await rooms(page).getByRole("link", { name: /主会话/ }).click();
  await expect.poll(() => page.url()).not.toBe(here);
  // The shared lobby may belong to another test's account; what matters here is that the list went.
  await expect(rooms(page)).toBeHidden();

  // A wide window shows the list itself and needs no button.
  await page.setViewportSize({ width: 1100, height: 800 });
  await expect(rooms(page)).toBeVisible();
  await expect(toggle).toBeHidden();
});

test("a room's agent adapters appear in the members panel and offer their usages in the mention menu", async ({ browser }) => {
  const room = uniq("agents");
  const agent = await openAgentSocket(server);
  const heard: string[] = [];
  const welcome = new Promise<void>((done) => agent.once("message", () => done()));
  agent.send(JSON.stringify({ type: "hello", version: 1, device_id: "helper-host", rooms: [room] }));
  await welcome;
  agent.on("message", (data: unknown) => {
    const msg = JSON.parse(String(data)) as { type: string; text?: string };
    if (msg.type === "frame" && msg.text) heard.push(msg.text);
  });
  agent.send(
    JSON.stringify({
      type: "adapters",
      adapters: [
        {
          id: "helper",
          description: "帮你修 bug",
          trust_scope: "confirm-each",
          usages: [
            { label: "fix", template: "fix the failing test", description: "只改测试" },
            { label: "explain", template: "explain this" },
          ],
        },
      ],
    }),
  );
  try {
    const page = await signedUp(browser, "agents");
    await openRoom(page, room);
    const entry = members(page).getByTitle("打开 @helper 终端会话");
    await expect(entry).toContainText("帮你修 bug");

    await field(page).pressSequentially("@HE");
    const adapters = page.getByRole("listbox", { name: "adapter 候选" });
    await expect(adapters.getByRole("option")).toHaveCount(1);
    await expect(adapters).toContainText("审批");
    await field(page).press("Tab");
    const usages = page.getByRole("listbox", { name: "参数候选" });
    await expect(usages.getByRole("option")).toHaveCount(2);
    await field(page).press("ArrowDown");
    await field(page).press("ArrowDown");
    await field(page).press("Enter");
    await expect(field(page)).toHaveValue("@helper fix the failing test");
    await field(page).press("Enter");
    await expect(list(page).getByText("@helper fix the failing test")).toBeVisible();
    await expect.poll(() => heard).toContain("@helper fix the failing test");

    await field(page).fill("看看日志");
    await entry.click();
    await expect(field(page)).toHaveValue("@helper interactive 看看日志");
  } finally {
    agent.close();
  }
});
