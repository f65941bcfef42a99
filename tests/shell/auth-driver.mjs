// Signs up and in inside the real shell window through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), the way a user would: types into the fields and clicks.
// Usage: node auth-driver.mjs <inspector port> <scenario> (JSON settings on stdin).
//   signup:  opens the sign-in page against the test server, signs up, prints the stored token's
//            place (credential store, never localStorage)
//   restore: a restarted shell opens signed in from the stored token
/* global process, fetch -- a Node script */
import { readFileSync } from "node:fs";
import { appUrl, drive, InspectorPage, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort, scenario] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
/** How long the page may take for one step (a start-up, a bridge command, a server answer). */
const STEP_TIMEOUT_MS = 20000;

async function open(page, route) {
  // Marks the old document, so nothing is done on it while the new one loads.
  await page.eval(`(window.__leaving = true, location.href = ${JSON.stringify(appUrl(env.port, route))}, 0)`);
  await page.until(
    async () => (await page.eval("window.__leaving !== true && document.readyState === 'complete'")) === true,
    "the page to load",
  );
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

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
await drive(page, async () => {
  if (scenario === "signup") await signup(page);
  else if (scenario === "restore") await restore(page);
  else throw new Error(`unknown scenario ${scenario}`);
});
