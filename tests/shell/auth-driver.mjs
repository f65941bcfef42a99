// Signs up and in inside the real shell window through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), the way a user would: types into the fields and clicks.
// Usage: node auth-driver.mjs <inspector port> <scenario> (JSON settings on stdin).
//   signup:  opens the sign-in page against the test server, signs up, prints the stored token's
//            place (credential store, never localStorage)
//   restore: a restarted shell opens signed in from the stored token
/* global process, setTimeout, fetch, console -- a Node script */
import { readFileSync } from "node:fs";
import WebSocket from "ws";

const [, , inspectorPort, scenario] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
/** How long the page may take for one step (a start-up, a bridge command, a server answer). */
const STEP_TIMEOUT_MS = 20000;
const POLL_MS = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function socketPath() {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  while (Date.now() < deadline) {
    try {
      const html = await (await fetch(`http://127.0.0.1:${inspectorPort}/`)).text();
      const m = /window\.location\.host \+ '(\/socket\/[^']+)'/.exec(html);
      if (m) return m[1];
    } catch {
      // the shell is still starting
    }
    await sleep(POLL_MS);
  }
  throw new Error("no inspectable page appeared");
}

async function openPage() {
  const ws = new WebSocket(`ws://127.0.0.1:${inspectorPort}${await socketPath()}`);
  let target = null;
  let nextId = 1;
  const pending = new Map();
  ws.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.method === "Target.targetCreated") target = msg.params.targetInfo.targetId;
    if (msg.method === "Target.dispatchMessageFromTarget") {
      const inner = JSON.parse(msg.params.message);
      pending.get(inner.id)?.(inner);
      pending.delete(inner.id);
    }
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });

  const until = async (check, what) => {
    const deadline = Date.now() + STEP_TIMEOUT_MS;
    while (Date.now() < deadline) {
      if (await check()) return;
      await sleep(POLL_MS);
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  await until(() => target !== null, "page target");

  /** Evaluates a synchronous expression in the page and returns its value. */
  const evaluate = (expression) => {
    const id = nextId++;
    const reply = new Promise((resolve) => pending.set(id, resolve));
    const message = JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, returnByValue: true } });
    ws.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: target, message } }));
    return Promise.race([reply, sleep(STEP_TIMEOUT_MS).then(() => ({ error: { message: "no answer" } }))]).then((r) => {
      if (r.error) throw new Error(r.error.message);
      if (r.result.wasThrown) throw new Error(`page threw: ${JSON.stringify(r.result.result)}`);
      return r.result.result.value;
    });
  };

  const page = {
    ws,
    until,
    eval: evaluate,
    /** Evaluates an expression that gives a promise, and waits for it to settle. */
    async evalAsync(expression) {
      await evaluate(
        `(window.__drv = null, Promise.resolve().then(() => ${expression}).then(v => { window.__drv = { v: v ?? null }; }, e => { window.__drv = { e: String(e && e.message || e) }; }), 0)`,
      );
      let out = null;
      await until(async () => (out = await evaluate("window.__drv")) !== null, expression);
      if (out.e !== undefined) throw new Error(out.e);
      return out.v;
    },
    text: () => evaluate("document.body.innerText"),
    async waitText(needle) {
      await until(async () => (await page.text()).includes(needle), JSON.stringify(needle));
    },
    /** Clicks the first enabled button whose text starts with `label`. */
    async click(label) {
      const expr = `(() => {
        const b = [...document.querySelectorAll("button")].find(b => !b.disabled && b.innerText.trim().startsWith(${JSON.stringify(label)}));
        if (!b) return false;
        b.click();
        return true;
      })()`;
      await until(() => evaluate(expr), `an enabled button ${JSON.stringify(label)}`);
    },
    /** Types into the input of the labelled row, as the field's own input events would. */
    async fill(selector, value) {
      const expr = `(() => {
        const el = document.querySelector(${JSON.stringify(selector)});
        if (!el || el.disabled) return false;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, ${JSON.stringify(value)});
        el.dispatchEvent(new Event("input", { bubbles: true }));
        return true;
      })()`;
      await until(() => evaluate(expr), `an enabled field ${selector}`);
    },
  };
  return page;
}

const pass = (what) => console.log(`PASS ${what}`);
const overrides = () =>
  `?relay=${encodeURIComponent(`ws://127.0.0.1:${env.port}/ws`)}&auth=${encodeURIComponent(`http://127.0.0.1:${env.port}`)}`;

async function open(page, route) {
  await page.eval(`(location.href = ${JSON.stringify(`tessary://localhost/${overrides()}#${route}`)}, 0)`);
}

async function storedToken(page) {
  return page.evalAsync(`window.__TESSARY__.core.invoke("credential_get", { service: "tessary.session", account: "default" })`);
}

async function signup(page) {
  await open(page, "/");
  await page.waitText("欢迎回到 Tessary");
  await page.click("还没账号？立刻注册");
  await page.fill('input[type="email"]', env.email);
  await page.fill('input[type="password"]', env.password);
  await page.click("注册");
  await page.until(async () => (await page.eval("location.hash")) === "#/rooms", "the rooms after sign-up");
  await page.waitText(env.email);
  pass("sign-up inside the shell lands in the rooms with the user chip");

  const token = await storedToken(page);
  if (typeof token !== "string" || token.length === 0) throw new Error("no session token in the credential store");
  const me = await fetch(`http://127.0.0.1:${env.port}/auth/me`, { headers: { Authorization: `Bearer ${token}` } });
  const user = (await me.json()).user;
  if (user?.email !== env.email) throw new Error(`the stored token belongs to ${JSON.stringify(user)}`);
  pass("the session token is in the credential store and the service accepts it");
  const prefs = await page.eval("JSON.stringify({ ...localStorage })");
  if (prefs.includes(token) || prefs.includes("tessary.session")) throw new Error("the token leaked into localStorage");
  pass("localStorage holds no session token");
}

async function restore(page) {
  await open(page, "/rooms");
  await page.until(async () => (await page.eval("location.hash")) === "#/rooms", "the rooms after restart");
  await page.waitText(env.email);
  pass("a restarted shell opens signed in from the credential store");
}

const page = await openPage();
try {
  if (scenario === "signup") await signup(page);
  else if (scenario === "restore") await restore(page);
  else throw new Error(`unknown scenario ${scenario}`);
} catch (err) {
  console.log(`FAIL ${err.message}`);
  console.log(`--- page text\n${await page.text().catch(() => "(unreadable)")}`);
  process.exitCode = 1;
} finally {
  page.ws.close();
}
