// Drives the page inside a real shell window through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), the way a user would: reads text, clicks buttons, types.
//
//   const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs });
//   await drive(page, async () => { await page.click("登录"); pass("…"); });
//
// InspectorPage members: until(check, what), eval(expr, { userGesture }), evalAsync(expr), text(),
// waitText(needle), click(label, { userGesture }), fill(selector, value), takeAlert(title), close().
// `userGesture` runs the expression as if the user had just clicked: WebKit lets only such code
// ask for a permission. `appUrl(port, route)` is the
// shell's page pointed at the test service on that port.
/* global process, setTimeout, clearTimeout, fetch, console -- a Node module */
import WebSocket from "ws";

const POLL_MS = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function socketPath(inspectorPort, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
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

export class InspectorPage {
  /** `stepTimeoutMs`: how long the page may take for one step (a start-up, a bridge command, a server answer). */
  static async open(inspectorPort, { stepTimeoutMs }) {
    const ws = new WebSocket(`ws://127.0.0.1:${inspectorPort}${await socketPath(inspectorPort, stepTimeoutMs)}`);
    const page = new InspectorPage(ws, stepTimeoutMs);
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    await page.until(() => page.target !== null, "page target");
    return page;
  }

  constructor(ws, stepTimeoutMs) {
    this.ws = ws;
    this.stepTimeoutMs = stepTimeoutMs;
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
    const deadline = Date.now() + this.stepTimeoutMs;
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
  eval(expression, { userGesture = false } = {}) {
    const id = this.nextId++;
    const reply = new Promise((resolve) => this.pending.set(id, resolve));
    const params = { expression, returnByValue: true, emulateUserGesture: userGesture };
    const message = JSON.stringify({ id, method: "Runtime.evaluate", params });
    this.ws.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: this.target, message } }));
    // The timer goes with the answer: a pending one would keep the driver alive after its last step.
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ error: { message: "no answer" } }), this.stepTimeoutMs);
    });
    return Promise.race([reply, timeout]).then((r) => {
      clearTimeout(timer);
      this.pending.delete(id);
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
  async click(label, { userGesture = false } = {}) {
    const expr = `(() => {
      const b = [...document.querySelectorAll("button")].find(b => !b.disabled && b.innerText.trim().startsWith(${JSON.stringify(label)}));
      if (!b) return false;
      b.click();
      return true;
    })()`;
    await this.until(() => this.eval(expr, { userGesture }), `an enabled button ${JSON.stringify(label)}`);
  }

  /** Types into the input or text area `selector` picks, as the field's own input events would. */
  async fill(selector, value) {
    // The native setter of the element's own kind: React ignores a value set through its wrapper.
    const expr = `(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      if (!el || el.disabled) return false;
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, ${JSON.stringify(value)});
      el.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    })()`;
    await this.until(() => this.eval(expr), `an enabled field ${selector}`);
  }

  /** The open alert's text, after dismissing it. */
  async takeAlert(title) {
    const read = `(() => { const d = document.querySelector('.dialog-box[aria-label=${JSON.stringify(title)}]'); return d ? d.innerText : null; })()`;
    let text = null;
    await this.until(async () => (text = await this.eval(read)) !== null, `alert ${title}`);
    await this.click("知道了");
    return text;
  }

  close() {
    this.ws.close();
  }
}

/** The shell's page at hash route `route`, talking to the test service on `port`. */
export function appUrl(port, route) {
  const relay = encodeURIComponent(`ws://127.0.0.1:${port}/ws`);
  const auth = encodeURIComponent(`http://127.0.0.1:${port}`);
  return `tessary://localhost/?relay=${relay}&auth=${auth}#${route}`;
}

const pageReady = `document.readyState === "complete" && document.getElementById("root").childElementCount > 0`;

/**
 * Opens the settings page of the test service on `port` signed in with `session` (kept in the
 * shell's credential store, as a sign-in does), and waits until it shows `text`.
 */
export async function openSettingsSignedIn(page, port, session, text) {
  // First move to the service under test, so that no start-up check against the build's default
  // service can meet (and drop) the session stored below.
  await page.until(() => page.eval(pageReady), "the client to start");
  const url = appUrl(port, "/settings");
  await page.eval(`(location.href = ${JSON.stringify(url)}, 0)`);
  // Signed out, the route guard sends #/settings on to #/; only the part before "#" must match.
  const page0 = url.slice(0, url.indexOf("#"));
  await page.until(
    async () => (await page.eval("location.href")).startsWith(page0) && (await page.eval(pageReady)),
    "the page of the test service",
  );
  await page.evalAsync(
    `window.__TESSARY__.core.invoke("credential_set", { service: "tessary.session", account: "default", value: ${JSON.stringify(session)} })`,
  );
  await page.eval(`(location.hash = "#/settings", location.reload(), 0)`);
  await page.waitText(text);
}

export function pass(what) {
  console.log(`PASS ${what}`);
}

/** Runs one scenario; on failure prints where the page was and what it showed, and fails the process. */
export async function drive(page, scenario) {
  try {
    await scenario();
  } catch (err) {
    console.log(`FAIL ${err.message}`);
    console.log(`--- page ${await page.eval("location.href").catch(() => "(unknown address)")}`);
    console.log(await page.eval("document.body.innerText").catch(() => "(unreadable)"));
    process.exitCode = 1;
  } finally {
    page.close();
  }
}
