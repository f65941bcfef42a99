// Drives the settings panel inside the real shell window through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), the way a user would: clicks and reads the page's text.
// Usage: node settings-driver.mjs <inspector port> <scenario> (JSON settings on stdin).
/* global process, setTimeout, fetch, console -- a Node script */
import { readFileSync } from "node:fs";
import WebSocket from "ws";

const [, , inspectorPort, scenario] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
/**
 * How long the page may take for one step (a start-up, a bridge command, a server answer): generous,
 * because the machine may be busy building while this runs.
 */
const STEP_TIMEOUT_MS = 60000;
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

class Page {
  static async open() {
    const ws = new WebSocket(`ws://127.0.0.1:${inspectorPort}${await socketPath()}`);
    const page = new Page(ws);
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    await page.until(() => page.target !== null, "page target");
    return page;
  }

  constructor(ws) {
    this.ws = ws;
    this.target = null;
    this.nextId = 1;
    this.pending = new Map();
    ws.on("message", (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.method === "Target.targetCreated") this.target = msg.params.targetInfo.targetId;
      if (msg.method === "Target.dispatchMessageFromTarget") {
        const inner = JSON.parse(msg.params.message);
        this.pending.get(inner.id)?.(inner);
        this.pending.delete(inner.id);
      }
    });
  }

  async until(check, what) {
    const deadline = Date.now() + STEP_TIMEOUT_MS;
    while (Date.now() < deadline) {
      try {
        if (await check()) return;
      } catch {
        // The page may be between two loads; ask again.
      }
      await sleep(POLL_MS);
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  /** Evaluates a synchronous expression in the page and returns its value. */
  eval(expression) {
    const id = this.nextId++;
    const reply = new Promise((resolve) => this.pending.set(id, resolve));
    const message = JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, returnByValue: true } });
    this.ws.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: this.target, message } }));
    return Promise.race([reply, sleep(STEP_TIMEOUT_MS).then(() => ({ error: { message: "no answer" } }))]).then((r) => {
      if (r.error) throw new Error(r.error.message);
      if (r.result.wasThrown) throw new Error(`page threw: ${JSON.stringify(r.result.result)}`);
      return r.result.result.value;
    });
  }

  /** Evaluates an expression that gives a promise, and waits for it to settle. */
  async evalAsync(expression) {
    await this.eval(
      `(window.__drv = null, Promise.resolve().then(() => ${expression}).then(v => { window.__drv = { v: v ?? null }; }, e => { window.__drv = { e: String(e && e.message || e) }; }), 0)`,
    );
    let out = null;
    await this.until(async () => (out = await this.eval("window.__drv")) != null, expression);
    if (out.e !== undefined) throw new Error(out.e);
    return out.v;
  }

  /** The page's text as written (innerText would apply CSS capitals). */
  text() {
    return this.eval("document.body.textContent");
  }

  async waitText(needle) {
    await this.until(async () => (await this.text()).includes(needle), JSON.stringify(needle));
  }

  /** Clicks the first enabled button whose text starts with `label`. */
  async click(label) {
    const expr = `(() => {
      const b = [...document.querySelectorAll("button")].find(b => !b.disabled && b.innerText.trim().startsWith(${JSON.stringify(label)}));
      if (!b) return false;
      b.click();
      return true;
    })()`;
    await this.until(() => this.eval(expr), `an enabled button ${JSON.stringify(label)}`);
  }

  /** The open alert's text, after dismissing it. */
  async takeAlert(title) {
    const read = `(() => { const d = document.querySelector('.dialog-box[aria-label=${JSON.stringify(title)}]'); return d ? d.innerText : null; })()`;
    let text = null;
    await this.until(async () => (text = await this.eval(read)) !== null, `alert ${title}`);
    await this.click("知道了");
    return text;
  }
}

function pass(what) {
  console.log(`PASS ${what}`);
}

const pageReady = `document.readyState === "complete" && document.getElementById("root").childElementCount > 0`;

async function openSettings(page) {
  // First move to the service under test, so that no start-up check against the build's default
  // service can meet (and drop) the session stored below.
  await page.until(() => page.eval(pageReady), "the client to start");
  const url = `tessary://localhost/?relay=${encodeURIComponent(`ws://127.0.0.1:${env.port}/ws`)}&auth=${encodeURIComponent(`http://127.0.0.1:${env.port}`)}#/settings`;
  await page.eval(`(location.href = ${JSON.stringify(url)}, 0)`);
  // Signed out, the route guard sends #/settings on to #/; only the part before "#" must match.
  const page0 = url.slice(0, url.indexOf("#"));
  await page.until(
    async () => (await page.eval("location.href")).startsWith(page0) && (await page.eval(pageReady)),
    "the page of the test service",
  );
  await page.evalAsync(
    `window.__TESSARY__.core.invoke("credential_set", { service: "tessary.session", account: "default", value: ${JSON.stringify(env.session)} })`,
  );
  await page.eval(`(location.hash = "#/settings", location.reload(), 0)`);
  await page.waitText("AI 模型 (Agent Host)");
  pass("settings page opens signed in, inside the shell");
}

async function addAndRun(page) {
  await page.waitText("桌面版会直接保存配置并管理本机 Agent Host。");
  await page.click("Claude (Pro 订阅)");
  await page.click("添加并应用");
  await page.waitText("Agent Host 运行中");
  pass("adding claude-pro restarts the agent host: the status line reads Agent Host 运行中");
  const text = await page.text();
  if (!text.includes(`配置: ${env.configPath}`)) throw new Error(`config path not shown:\n${text}`);
  await page.click("校验配置");
  await page.waitText("doctor 通过");
  await page.eval(`document.querySelector(".agent-doctor").open = true`);
  await page.waitText("doctor-ok:");
  pass("校验配置 shows the self-check output");
}

async function missing(page) {
  await page.click("Codex (ChatGPT Plus 订阅)");
  await page.click("添加并应用");
  const applied = await page.takeAlert("应用配置失败");
  if (!applied.includes(env.missingText)) throw new Error(`apply alert: ${applied}`);
  await page.waitText(`Agent Host 未运行 · ${env.missingText}`);
  pass("a missing executable shows the discovery error in the status line");
  await page.click("启动");
  const started = await page.takeAlert("操作失败");
  if (!started.includes(env.missingText)) throw new Error(`start alert: ${started}`);
  pass("启动 without an executable alerts 操作失败 with the discovery error");
}

const page = await Page.open();
try {
  await openSettings(page);
  if (scenario === "run") await addAndRun(page);
  else if (scenario === "missing") await missing(page);
  else throw new Error(`unknown scenario ${scenario}`);
} catch (err) {
  console.log(`FAIL ${err.message}`);
  console.log(`--- page ${await page.eval("location.href").catch(() => "(unknown address)")}`);
  console.log(await page.eval("document.body.innerText").catch(() => "(unreadable)"));
  process.exitCode = 1;
} finally {
  page.ws.close();
}
