// The settings panel in Debian's Chromium against a real tessary-server: profile, handle, password
// and picture changes reach the server and show in the top bar; the browser build offers the agent
// host file for copying and download instead of driving an agent host.
import { readFileSync } from "node:fs";
import type { Page } from "@playwright/test";
import { expect, test, type TessaryServer } from "./support/server";

/** A 1×1 PNG: the smallest picture the avatar upload accepts. */
const ONE_PIXEL_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

interface Account {
  email: string;
  password: string;
  session: string;
}

async function api<T>(
  server: TessaryServer,
  path: string,
  init: { method?: string; session?: string; body?: unknown } = {},
): Promise<T> {
  const res = await fetch(server.base + path, {
    method: init.method ?? (init.body === undefined ? "GET" : "POST"),
    headers: {
      "Content-Type": "application/json",
      ...(init.session ? { Authorization: `Bearer ${init.session}` } : {}),
    },
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${text}`);
  return (text ? JSON.parse(text) : undefined) as T;
}

let serial = 0;
async function signUp(server: TessaryServer): Promise<Account> {
  const email = `settings-${Date.now()}-${++serial}@example.com`;
  const password = "first-pass-123";
  const reply = await api<{ session: string }>(server, "/auth/password/signup", { body: { email, password } });
  return { email, password, session: reply.session };
}

async function me(server: TessaryServer, session: string) {
  return (await api<{ user: Record<string, string | null> }>(server, "/auth/me", { session })).user;
}

/** Opens the settings page signed in through the password form: the page holds a session of its own. */
async function openSettings(page: Page, server: TessaryServer, account: Account) {
  await page.goto(server.appUrl("/"));
  await page.getByLabel("邮箱").fill(account.email);
  await page.getByLabel(/^密码/).fill(account.password);
  await page.getByRole("button", { name: "登录" }).click();
  await page.waitForURL(/#\/rooms$/);
  await page.evaluate(() => (location.hash = "#/settings"));
  await expect(page.getByText("AI 模型 (Agent Host)")).toBeVisible();
}

test("nickname, handle, password and picture reach the server and the top bar", async ({ page, server }) => {
  const account = await signUp(server);
  await openSettings(page, server, account);
  const chip = page.locator(".user-chip");
  await expect(chip).toContainText(account.email);

  // Nickname.
  await page.getByRole("button", { name: "编辑" }).first().click();
  await page.getByRole("textbox", { name: "昵称" }).fill("Zoë Settings");
  await page.getByRole("textbox", { name: "昵称" }).press("Enter");
  await expect(page.locator(".profile-name")).toHaveText("Zoë Settings");
  await expect(chip).toContainText("Zoë Settings");
  expect((await me(server, account.session)).display_name).toBe("Zoë Settings");

  // Handle: a taken one is refused by the service, a free one saves.
  const other = await signUp(server);
  const taken = `taken${serial}${Date.now() % 100000}`;
  await api(server, "/auth/me/username", { session: other.session, body: { username: taken } });
  await page.getByRole("button", { name: "编辑" }).nth(1).click();
  const handle = page.getByRole("textbox", { name: "微信号" });
  await handle.fill("9bad");
  await expect(page.getByText("用户名长度必须 6-20 字符")).toBeVisible();
  await handle.fill(taken.toUpperCase());
  await expect(page.locator(".settings-hint.bad")).toBeVisible();
  const mine = `mine_${serial}${Date.now() % 100000}`;
  await handle.fill(mine);
  await expect(page.getByText("✓ 可用")).toBeVisible();
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await expect(page.getByText(`@${mine}`)).toBeVisible();
  expect((await me(server, account.session)).username).toBe(mine);

  // Password.
  await page.getByRole("button", { name: "修改" }).click();
  await page.getByLabel("当前密码").fill(account.password);
  await page.getByLabel("新密码", { exact: true }).fill("second-pass-456");
  await page.getByLabel("确认新密码").fill("second-pass-456");
  await page.getByRole("button", { name: "更新密码" }).click();
  await expect(page.getByRole("dialog", { name: "密码已更新" })).toBeVisible();
  await page.getByRole("button", { name: "知道了" }).click();
  // The change ends every session but the page's, the sign-up's included: check with a new one.
  const relogin = await api<{ session: string }>(server, "/auth/password/login", {
    body: { email: account.email, password: "second-pass-456" },
  });
  account.session = relogin.session;

  // Picture: a non-image is refused with a clear message; a PNG uploads and shows.
  const picker = page.getByTestId("avatar-picker");
  await picker.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") });
  await expect(page.getByRole("dialog", { name: "上传失败" })).toContainText("仅支持图片文件");
  await page.getByRole("button", { name: "知道了" }).click();
  await picker.setInputFiles({ name: "me.png", mimeType: "image/png", buffer: ONE_PIXEL_PNG });
  await expect(chip.locator("img")).toHaveAttribute("src", /\/avatars\//);
  expect((await me(server, account.session)).avatar_url).toMatch(/^\/avatars\//);
  await page.locator(".profile-links").getByRole("button", { name: "移除" }).click();
  await page.getByRole("dialog", { name: "移除头像" }).getByRole("button", { name: "移除" }).click();
  await expect(chip.locator("img")).toHaveCount(0);
  expect((await me(server, account.session)).avatar_url).toBeNull();
});

test("the browser build offers copy and download of the agent host file", async ({ page, server }) => {
  const account = await signUp(server);
  await openSettings(page, server, account);
  await expect(page.getByText("Web 版可复制或下载配置文件。")).toBeVisible();
  await page.getByRole("button", { name: /Claude \(Pro 订阅\)/ }).click();
  await page.getByRole("button", { name: "添加", exact: true }).click();
  await expect(page.getByText("已配置 1 个 AI")).toBeVisible();
  await expect(page.getByText(/Agent Host (运行中|未运行)/)).toHaveCount(0);
  await expect(page.getByRole("button", { name: "保存并重启" })).toHaveCount(0);
  await expect(page.getByRole("button", { name: "复制" })).toBeVisible();

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "下载 agent-host.toml" }).click(),
  ]);
  expect(download.suggestedFilename()).toBe("agent-host.toml");
  const text = readFileSync((await download.path())!, "utf8");
  // The page runs against this server, so the agent host must connect to the same one.
  expect(text).toContain(`relay_url   = "ws://127.0.0.1:${server.port}/agent/connect"`);
  expect(text).toContain(`id           = "claude"`);

  // The list survives a reload (it lives in the browser's credential fallback store).
  await page.reload();
  await expect(page.getByText("已配置 1 个 AI")).toBeVisible();
});

test("the user chip opens the panel as a modal over the current screen", async ({ page, server }) => {
  const account = await signUp(server);
  await openSettings(page, server, account);
  await page.evaluate(() => (location.hash = "#/rooms"));
  await page.locator(".user-chip button").first().click();
  await page.getByRole("menuitem", { name: "账号设置" }).click();
  const modal = page.getByRole("dialog", { name: "账号设置" });
  await expect(modal).toContainText(account.email);
  await expect(page).toHaveURL(/#\/rooms$/);
  // A click inside the box keeps it; the close button ends it.
  await modal.getByText("本机签名设备").click();
  await expect(modal).toBeVisible();
  await modal.getByRole("button", { name: "关闭" }).click();
  await expect(modal).toHaveCount(0);
});
