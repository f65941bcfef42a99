// Invitations in Debian's Chromium against a real tessary-server: one account creates a link from
// the room header, another previews it, takes the detour through sign-in and lands in the room;
// the issuer sees who joined and revokes the link, which then shows as withdrawn.
import { expect, test } from "./support/server";

/** The hash route of a link the service built, opened through the harness's overrides. */
const routeOf = (link: string) => link.slice(link.indexOf("#") + 1);

let serial = 0;
const newEmail = (what: string) => `${what}-${Date.now()}-${++serial}@example.com`;

test("an invitation created in the room header is accepted by another account after signing in", async ({ browser, server }) => {
  const room = `invite-room-${Date.now()}`;
  const issuerEmail = newEmail("issuer");
  const guestEmail = newEmail("guest");
  const issuer = await browser.newPage();
  const guest = await (await browser.newContext()).newPage();

  // The issuer signs up and opens the room.
  await issuer.goto(server.appUrl("/"));
  await issuer.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await issuer.getByLabel("邮箱").fill(issuerEmail);
  await issuer.getByLabel(/^密码/).fill("issuer-pass-1");
  await issuer.getByRole("button", { name: "注册" }).click();
  await issuer.waitForURL(/#\/rooms$/);
  await issuer.evaluate((r) => (location.hash = `#/rooms/${r}`), room);

  await issuer.getByRole("button", { name: "⊕ 邀请" }).click();
  const dialog = issuer.getByRole("dialog", { name: `邀请加入 #${room}` });
  await dialog.getByRole("button", { name: "1 次" }).click();
  await dialog.getByPlaceholder("只你自己看得到，可以留空").fill("给访客");
  await dialog.getByRole("button", { name: "生成邀请链接" }).click();
  await expect(dialog.getByText("链接已生成（1 个名额）")).toBeVisible();
  await expect(dialog.getByText("把链接发给对方即可。7天后失效。")).toBeVisible();
  const url = await dialog.locator(".invite-link-row input").inputValue();
  expect(url).toContain("#/invite/");
  await expect(dialog.getByText("我发出的邀请（1）")).toBeVisible();

  // The guest previews it, takes the detour through sign-up, and accepts.
  await guest.goto(server.appUrl(routeOf(url)));
  // The service names an issuer only by nickname, and this one has none.
  await expect(guest.getByRole("heading")).toHaveText(`(匿名) 邀请你加入 #${room}`);
  await expect(guest.getByText("剩余 1 个名额＿7 天后过期")).toBeVisible();
  await expect(guest.getByText("未登录? 注册或登录后会自动接受此邀请")).toBeVisible();
  await guest.getByRole("button", { name: "登录后接受" }).click();
  await guest.waitForURL(/#\/$/);
  await guest.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await guest.getByLabel("邮箱").fill(guestEmail);
  await guest.getByLabel(/^密码/).fill("guest-pass-1");
  await guest.getByRole("button", { name: "注册" }).click();
  await guest.waitForURL(/#\/invite\//);
  await guest.getByRole("button", { name: "接受邀请" }).click();
  await guest.waitForURL(new RegExp(`#/rooms/${room}$`));

  // The issuer sees who joined, then revokes the link.
  await dialog.getByRole("button", { name: "关闭" }).click();
  await issuer.getByRole("button", { name: "⊕ 邀请" }).click();
  await dialog.getByText("我发出的邀请（1）").click();
  await expect(dialog.getByText(/^1\/1 已用 · 7 天剩余 · 给访客$/)).toBeVisible();
  await dialog.getByRole("button", { name: "查看谁加入 (1)" }).click();
  await expect(dialog.locator(".invite-joined")).toContainText(guestEmail);
  await dialog.getByRole("button", { name: "撤销" }).click();
  await issuer.getByRole("button", { name: "确定" }).click();
  await expect(dialog.getByText(/ · 已撤销/)).toBeVisible();
  await expect(dialog.getByRole("button", { name: "撤销" })).toHaveCount(0);

  const late = await (await browser.newContext()).newPage();
  await late.goto(server.appUrl(routeOf(url)));
  await expect(late.getByRole("heading", { name: "邀请不可用" })).toBeVisible();
  await expect(late.getByText("邀请人已撤回此链接。")).toBeVisible();
});

test("an unknown token shows the not-found reason and leads home", async ({ page, server }) => {
  await page.goto(server.appUrl("/invite/no-such-token"));
  await expect(page.getByText("邀请链接不存在或已被删除。")).toBeVisible();
  await page.getByRole("button", { name: "回首页" }).click();
  await expect(page).toHaveURL(/#\/$/);
});
