// Rooms belong to their members, in Debian's Chromium against a real tessary-server: bob follows
// alice's invitation link into her room and they talk; carol, who has no invitation, is told she
// is not a member instead of a connection that keeps retrying.
import type { Browser, Page } from "@playwright/test";
import { expect, test, type TessaryServer } from "./support/server";

// Three people sign up and meet in one room: more than the default minute on a busy machine.
test.setTimeout(120_000);

let serial = 0;
const uniq = (what: string) => `${what}-${Date.now()}-${++serial}`;
/** The hash route of a link the service built, opened through the harness's overrides. */
const routeOf = (link: string) => link.slice(link.indexOf("#") + 1);

async function signedUp(browser: Browser, server: TessaryServer, who: string): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.appUrl("/"));
  await page.getByRole("button", { name: "还没账号？立刻注册 →" }).click();
  await page.getByLabel("邮箱").fill(`${uniq(who)}@example.com`);
  await page.getByLabel(/^密码/).fill(`${who}-pass-1`);
  await page.getByRole("button", { name: "注册" }).click();
  await page.waitForURL(/#\/rooms$/);
  return page;
}

async function say(page: Page, text: string) {
  const field = page.getByRole("textbox", { name: "消息" });
  await field.fill(text);
  await field.press("Enter");
  await expect(field).toHaveValue("");
}

test("bob joins alice's room through her invitation and they talk; carol is told she is not a member", async ({ browser, server }) => {
  const room = uniq("team");
  const alice = await signedUp(browser, server, "alice");
  await alice.evaluate((r) => (location.hash = `#/rooms/${r}`), room);
  await expect(alice.getByText("WS 在线")).toBeVisible();

  // The first to open the room owns it, and hands out a link.
  await alice.getByRole("button", { name: "⊕ 邀请" }).click();
  const dialog = alice.getByRole("dialog", { name: `邀请加入 #${room}` });
  const membership = dialog.getByRole("region", { name: "Room 成员" });
  await expect(membership).toContainText("成员（1）");
  await expect(membership).toContainText("房主");
  await dialog.getByRole("button", { name: "生成邀请链接" }).click();
  const url = await dialog.locator(".invite-link-row input").inputValue();
  await dialog.getByRole("button", { name: "关闭" }).click();

  const bob = await signedUp(browser, server, "bob");
  await bob.goto(server.appUrl(routeOf(url)));
  await bob.getByRole("button", { name: "接受邀请" }).click();
  await bob.waitForURL(new RegExp(`#/rooms/${room}$`));
  await expect(bob.getByText("WS 在线")).toBeVisible();
  // A room reached by invitation is in the room list from then on.
  await expect(bob.getByRole("complementary", { name: "会话列表" }).getByRole("link", { name: new RegExp(room) })).toBeVisible();

  await say(alice, "welcome, bob");
  await expect(bob.locator(".message-list")).toContainText("welcome, bob");
  await say(bob, "thanks, alice");
  await expect(alice.locator(".message-list")).toContainText("thanks, alice");

  await alice.getByRole("button", { name: "⊕ 邀请" }).click();
  await expect(membership).toContainText("成员（2）");
  await expect(membership.getByRole("button", { name: "移除" })).toHaveCount(1);
  await dialog.getByRole("button", { name: "关闭" }).click();

  const carol = await signedUp(browser, server, "carol");
  await carol.evaluate((r) => (location.hash = `#/rooms/${r}`), room);
  const refused = carol.getByRole("alert");
  await expect(refused).toContainText("你不是这个 Room 的成员");
  await expect(refused).toContainText("邀请链接");
  await expect(carol.getByText("WS 无权进入")).toBeVisible();
  await expect(carol.getByText("WS 重连中…")).toHaveCount(0);
  await expect(carol.getByRole("textbox", { name: "消息" })).toHaveCount(0);
  // Nothing carol could have sent reached the room.
  await expect(alice.locator(".message-list")).not.toContainText("carol");
});
