// Who said what, and nothing missed, in Debian's Chromium against a real tessary-server: carol is
// in another room while alice and bob talk, comes back and sees every message with its sender's
// name; the server restarts mid-conversation and nothing is lost or doubled; dave, invited later,
// sees the room's history.
import type { APIRequestContext, Browser, Page } from "@playwright/test";
import { expect, startTessaryServer, test, type TessaryServer } from "./support/server";

// Four people and a server restart: more than the default minute on a busy machine.
test.setTimeout(180_000);

let serial = 0;
const uniq = (what: string) => `${what}-${Date.now()}-${++serial}`;

interface Person {
  page: Page;
  session: string;
  name: string;
}

/** An account with a nickname, made through the service, then signed in through the page. */
async function person(browser: Browser, request: APIRequestContext, server: TessaryServer, name: string): Promise<Person> {
  const email = `${uniq(name.toLowerCase())}@example.com`;
  const password = `${name}-pass-1`;
  const signup = await request.post(`${server.base}/auth/password/signup`, { data: { email, password } });
  const { session } = (await signup.json()) as { session: string };
  await request.post(`${server.base}/auth/me/profile`, { data: { display_name: name }, headers: { Authorization: `Bearer ${session}` } });
  const page = await (await browser.newContext()).newPage();
  await page.goto(server.appUrl("/"));
  await page.getByLabel("邮箱").fill(email);
  await page.getByLabel(/^密码/).fill(password);
  await page.getByRole("button", { name: "登录" }).click();
  await page.waitForURL(/#\/rooms$/);
  return { page, session, name };
}

async function invite(request: APIRequestContext, server: TessaryServer, owner: Person, room: string, guest: Person) {
  const auth = (p: Person) => ({ Authorization: `Bearer ${p.session}` });
  const created = await request.post(`${server.base}/auth/invites`, { data: { kind: "room", room_id: room, max_uses: 1 }, headers: auth(owner) });
  const { token } = (await created.json()) as { token: string };
  expect((await request.post(`${server.base}/api/i/${token}/redeem`, { headers: auth(guest) })).ok()).toBe(true);
}

async function enter(p: Person, room: string) {
  await p.page.evaluate((r) => (location.hash = `#/rooms/${r}`), room);
  await expect(p.page.getByText("WS 在线")).toBeVisible({ timeout: 30_000 });
}

async function say(p: Person, text: string) {
  const field = p.page.getByRole("textbox", { name: "消息" });
  await expect(field).toBeEnabled({ timeout: 30_000 });
  await field.fill(text);
  await field.press("Enter");
  await expect(field).toHaveValue("");
}

/** The other people's messages as shown: sender name and text, in order. */
async function othersSaid(p: Person): Promise<string[]> {
  return p.page.locator(".bubble-row.other").evaluateAll((rows) => {
    let sender = "";
    return rows.map((row) => {
      sender = row.querySelector(".bubble-sender")?.textContent ?? sender;
      return `${sender}: ${row.querySelector(".bubble-body")?.textContent ?? ""}`;
    });
  });
}

let server: TessaryServer;
test.beforeAll(async () => {
  server = await startTessaryServer();
});
test.afterAll(async () => {
  await server.dispose();
});

test("messages missed while away, across a server restart, and before joining all arrive once, named", async ({ browser, request }) => {
  const room = uniq("team");
  const alice = await person(browser, request, server, "Alice");
  const bob = await person(browser, request, server, "Bob");
  const carol = await person(browser, request, server, "Carol");
  await enter(alice, room);
  await invite(request, server, alice, room, bob);
  await invite(request, server, alice, room, carol);
  await enter(bob, room);
  await enter(carol, room);
  await say(alice, "hello everyone");
  await expect(carol.page.locator(".message-list")).toContainText("hello everyone");

  // Carol goes elsewhere; alice and bob talk meanwhile.
  await enter(carol, uniq("elsewhere"));
  await say(alice, "while carol is away 1");
  await say(bob, "while carol is away 2");
  await expect(alice.page.locator(".message-list")).toContainText("while carol is away 2");
  await enter(carol, room);
  await expect.poll(() => othersSaid(carol)).toEqual(["Alice: hello everyone", "Alice: while carol is away 1", "Bob: while carol is away 2"]);

  // The server restarts mid-conversation: what is said around it reaches everyone once.
  await say(bob, "just before the restart");
  await expect(carol.page.locator(".message-list")).toContainText("just before the restart");
  await server.stop();
  server = await startTessaryServer({ dataDir: server.dataDir, port: server.port });
  await say(alice, "right after the restart");
  // Alice's message goes out once her connection is back and caught up: bob answers it after
  // he has it, so the order is the relay's and not a race between the two reconnections.
  await expect(bob.page.locator(".message-list")).toContainText("right after the restart", { timeout: 30_000 });
  await say(bob, "and one more");
  await expect
    .poll(() => othersSaid(carol), { timeout: 30_000 })
    .toEqual([
      "Alice: hello everyone",
      "Alice: while carol is away 1",
      "Bob: while carol is away 2",
      "Bob: just before the restart",
      "Alice: right after the restart",
      "Bob: and one more",
    ]);

  // A reload brings the same conversation back from the store, with names, and nothing twice.
  await carol.page.reload();
  await expect(carol.page.getByText("WS 在线")).toBeVisible({ timeout: 30_000 });
  await expect.poll(() => othersSaid(carol)).toHaveLength(6);

  // Dave joins later and sees what was said before him.
  const dave = await person(browser, request, server, "Dave");
  await invite(request, server, alice, room, dave);
  await enter(dave, room);
  await expect
    .poll(() => othersSaid(dave))
    .toEqual([
      "Alice: hello everyone",
      "Alice: while carol is away 1",
      "Bob: while carol is away 2",
      "Bob: just before the restart",
      "Alice: right after the restart",
      "Bob: and one more",
    ]);

  // The members panel names people and counts their connections.
  const members = dave.page.getByRole("complementary", { name: "在线成员" });
  await expect(members).toContainText("Alice");
  await expect(members).toContainText("Carol");
});
