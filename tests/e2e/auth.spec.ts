// Accounts in Debian's Chromium against a real tessary-server: sign-up, sign-out, sign-in with the
// remembered details, refusals, the e-mailed sign-in link (once only, taking the account from
// whoever signed up with the address), password reset and change, the question before a link
// switches accounts, the mail cooldown, and the sign-in gate. The session token must end up in
// the credential store, never in localStorage.
import type { Page } from "@playwright/test";
import { expect, freePort, test, type TessaryServer } from "./support/server";

test.describe.configure({ mode: "serial" });

let serial = 0;
const newEmail = (what: string) => `${what}-${Date.now()}-${++serial}@example.com`;

async function signUpThroughUi(page: Page, server: TessaryServer, email: string, password: string) {
  await page.goto(server.appUrl("/"));
  await page.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await page.getByLabel("邮箱").fill(email);
  await page.getByLabel(/^密码/).fill(password);
  await page.getByRole("checkbox", { name: "记住密码" }).check();
  await page.getByRole("button", { name: "注册" }).click();
  await page.waitForURL(/#\/rooms$/);
}

async function signOutThroughSettings(page: Page) {
  await page.evaluate(() => (location.hash = "#/settings"));
  await page.getByRole("button", { name: "退出登录" }).click();
  await page.getByRole("button", { name: "退出", exact: true }).click();
  await page.waitForURL(/#\/$/);
}

test("sign up, sign out, and sign in again with the remembered details", async ({ page, server }) => {
  const email = newEmail("remember");
  const password = "remember-me-42";
  await signUpThroughUi(page, server, email, password);
  await expect(page.locator(".user-chip")).toContainText(email);
  await expect(page.getByRole("link", { name: "Rooms" })).toBeVisible();

  // Nothing secret in the preference store: only the remembered address.
  const prefs = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  expect(prefs).not.toContain(password);
  expect(prefs).not.toContain("tessary.session");
  expect(await page.evaluate(() => localStorage.getItem("tessary.login.email"))).toBe(email);

  await signOutThroughSettings(page);
  await expect(page.locator(".user-chip")).toHaveCount(0);

  await expect(page.getByLabel("邮箱")).toHaveValue(email);
  await expect(page.getByLabel(/^密码/)).toHaveValue(password);
  await expect(page.getByRole("checkbox", { name: "记住账号" })).toBeChecked();
  await expect(page.getByRole("checkbox", { name: "记住密码" })).toBeChecked();
  await page.getByRole("button", { name: "登录" }).click();
  await page.waitForURL(/#\/rooms$/);

  // A restart of the client restores the session from the credential store.
  await page.reload();
  await expect(page.locator(".user-chip")).toContainText(email);
});

test("a wrong password shows the service's own message and signs nobody in", async ({ page, request, server }) => {
  const email = newEmail("wrong");
  await request.post(`${server.base}/auth/password/signup`, { data: { email, password: "right-pass-1" } });
  const refusal = await request.post(`${server.base}/auth/password/login`, { data: { email, password: "wrong-pass-1" } });
  const { error } = (await refusal.json()) as { error: string };
  expect(error).toBeTruthy();

  await page.goto(server.appUrl("/"));
  await page.getByLabel("邮箱").fill(email);
  await page.getByLabel(/^密码/).fill("wrong-pass-1");
  await page.getByRole("button", { name: "登录" }).click();
  await expect(page.getByRole("alert")).toHaveText(error);
  await expect(page).toHaveURL(/#\/$/);
  expect(await page.evaluate(() => localStorage.getItem("tessary.login.email"))).toBeNull();
});

test("with the service unreachable the sign-in names the address it tried", async ({ page, server }) => {
  // A loopback port nothing listens on: the service "down".
  const closed = `http://127.0.0.1:${await freePort()}`;
  await page.goto(`${server.base}/app/?auth=${encodeURIComponent(closed)}#/`);
  await page.getByLabel("邮箱").fill("nobody@example.com");
  await page.getByLabel(/^密码/).fill("whatever-1");
  await page.getByRole("button", { name: "登录" }).click();
  await expect(page.getByRole("alert")).toContainText(`无法连接认证服务: ${closed}/auth/password/login (`);
});

test("the e-mailed link signs in once and shuts out whoever signed up with the address", async ({ page, request, server }) => {
  const email = newEmail("link");
  // Somebody else signed up with this address and keeps their session.
  const squatter = await request.post(`${server.base}/auth/password/signup`, { data: { email, password: "link-pass-1" } });
  const { session: squatterSession } = (await squatter.json()) as { session: string };
  await page.goto(server.appUrl("/"));
  await page.getByRole("tab", { name: "Magic link" }).click();
  await page.getByLabel("邮箱").fill(` ${email} `);
  await page.getByRole("button", { name: "发送登录链接" }).click();
  await expect(page.getByRole("status")).toHaveText(`📧 已发送链接到 ${email}，请查收邮件并在 10 分钟内点击。`);
  await expect(page.getByRole("button", { name: "已发送" })).toBeDisabled();

  const link = server.lastMailedLink(email);
  expect(link).toContain("#/auth-success?session=");
  await page.goto(link);
  await page.waitForURL(/#\/rooms$/);
  await expect(page.locator(".user-chip")).toContainText(email);
  // The mailbox's owner now holds the account alone: the earlier session and password are gone.
  const me = await request.get(`${server.base}/auth/me`, { headers: { Authorization: `Bearer ${squatterSession}` } });
  expect(me.status()).toBe(401);
  const login = await request.post(`${server.base}/auth/password/login`, { data: { email, password: "link-pass-1" } });
  expect(login.status()).toBe(401);

  await signOutThroughSettings(page);
  await page.goto(link);
  await expect(page.getByRole("heading", { name: "登录失败" })).toBeVisible();
  await expect(page.getByText("auth api 410: 该链接已使用过，请重新申请")).toBeVisible();
  await page.getByRole("button", { name: "返回登录" }).click();
  await expect(page).toHaveURL(/#\/$/);
});

test("a link for another account asks before switching, naming both", async ({ page, request, server }) => {
  const mine = newEmail("mine");
  await signUpThroughUi(page, server, mine, "mine-pass-1");
  const theirs = newEmail("theirs");
  await request.post(`${server.base}/auth/magic-link/request`, { data: { email: theirs } });
  await page.goto(server.lastMailedLink(theirs));
  const dialog = page.getByRole("dialog", { name: "切换账号" });
  await expect(dialog).toContainText(`当前已登录 ${mine}。`);
  await expect(dialog).toContainText(`这个链接将登录 ${theirs}。`);
  await page.getByRole("button", { name: "保持当前账号" }).click();
  await page.waitForURL(/#\/rooms$/);
  await expect(page.locator(".user-chip")).toContainText(mine);

  await request.post(`${server.base}/auth/magic-link/request`, { data: { email: mine } });
  await page.goto(server.lastMailedLink(mine));
  // The same account: no question.
  await page.waitForURL(/#\/rooms$/);
  await expect(page.getByRole("dialog")).toHaveCount(0);
  await expect(page.locator(".user-chip")).toContainText(mine);
});

test("a second mail to the same address within the cooldown shows the service's text", async ({ page, request, server }) => {
  const email = newEmail("cooldown");
  expect((await request.post(`${server.base}/auth/magic-link/request`, { data: { email } })).status()).toBe(200);
  await page.goto(server.appUrl("/"));
  await page.getByRole("tab", { name: "Magic link" }).click();
  await page.getByLabel("邮箱").fill(email);
  await page.getByRole("button", { name: "发送登录链接" }).click();
  await expect(page.getByRole("alert")).toHaveText(/^发送失败：邮件发送过于频繁，请 \d+ 秒后再试$/);
});

test("forgot password, reset by the mailed link, then sign in with the new password", async ({ page, request, server }) => {
  const email = newEmail("reset");
  const signup = await request.post(`${server.base}/auth/password/signup`, { data: { email, password: "old-pass-1" } });
  const { session: before } = (await signup.json()) as { session: string };
  await page.goto(server.appUrl("/"));
  await page.getByRole("button", { name: "忘记密码？" }).click();
  await expect(page.getByRole("heading", { name: "找回密码" })).toBeVisible();
  await page.getByLabel("邮箱").fill(email);
  await page.getByRole("button", { name: "发送重置邮件" }).click();
  await expect(page.getByRole("status")).toContainText(`📧 已发送重置链接到 ${email}。`);

  const link = server.lastMailedLink(email);
  expect(link).toContain("#/reset-password?session=");
  await page.goto(link);
  await expect(page.getByRole("heading", { name: "设置新密码" })).toBeVisible();
  // A reset link's own session needs no old password.
  await expect(page.getByLabel("当前密码")).toHaveCount(0);
  // Sessions from before the reset are over.
  const old = await request.get(`${server.base}/auth/me`, { headers: { Authorization: `Bearer ${before}` } });
  expect(old.status()).toBe(401);
  await page.getByLabel("新密码").fill("new-pass-22");
  await page.getByLabel("再输一次").fill("new-pass-2");
  await expect(page.getByRole("button", { name: "保存新密码" })).toBeDisabled();
  await page.getByLabel("再输一次").fill("new-pass-22");
  await page.getByRole("button", { name: "保存新密码" }).click();
  await expect(page.getByRole("heading", { name: "密码已重置 ✓" })).toBeVisible();
  await page.waitForURL(/#\/rooms$/);

  const login = await request.post(`${server.base}/auth/password/login`, { data: { email, password: "new-pass-22" } });
  expect(login.status()).toBe(200);
  const oldPassword = await request.post(`${server.base}/auth/password/login`, { data: { email, password: "old-pass-1" } });
  expect(oldPassword.status()).toBe(401);
});

test("change password from its address, proving the current one; other sessions end", async ({ page, request, server }) => {
  const email = newEmail("change");
  await signUpThroughUi(page, server, email, "first-pass-1");
  const elsewhere = await request.post(`${server.base}/auth/password/login`, { data: { email, password: "first-pass-1" } });
  const { session: other } = (await elsewhere.json()) as { session: string };
  await page.evaluate(() => (location.hash = "#/change-password"));
  await expect(page.getByRole("heading", { name: "修改密码" })).toBeVisible();
  await page.getByLabel("当前密码").fill("not-the-pass-1");
  await page.getByLabel("新密码").fill("second-pass-2");
  await page.getByLabel("再输一次").fill("second-pass-2");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await expect(page.getByRole("alert")).toHaveText("当前密码不正确");
  await page.getByLabel("当前密码").fill("first-pass-1");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await expect(page.getByRole("status")).toHaveText("✓ 密码已更新。下次登录可用邮箱+新密码进入。");
  const login = await request.post(`${server.base}/auth/password/login`, { data: { email, password: "second-pass-2" } });
  expect(login.status()).toBe(200);
  const me = await request.get(`${server.base}/auth/me`, { headers: { Authorization: `Bearer ${other}` } });
  expect(me.status()).toBe(401);
  await page.getByRole("button", { name: "返回 Rooms" }).click();
  await page.waitForURL(/#\/rooms$/);
});

test("a protected address while signed out lands on the sign-in page without a back entry", async ({ page, server }) => {
  await page.goto(server.appUrl("/start"));
  await page.goto(server.appUrl("/rooms/abc"));
  await page.waitForURL(/#\/$/);
  await expect(page.getByRole("heading", { name: "欢迎回到 Tessary" })).toBeVisible();
  await page.goBack();
  await expect(page).not.toHaveURL(/rooms\/abc/);

  await page.goto(server.appUrl("/change-password"));
  await page.waitForURL(/#\/$/);
});
