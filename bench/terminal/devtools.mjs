/* global Buffer, console */
// A bare DevTools-protocol driver for the benchmark page. Browser automation libraries turn on
// network inspection for every page, and the browser then copies each WebSocket frame, payload
// and all, to the driver: for a page that receives megabytes of frames that is a large part of
// the work, which no real client pays. This driver enables nothing but the runtime.
import { spawn } from "node:child_process";

/** Launches Chromium with the DevTools protocol on a pipe and opens one blank page. */
export async function launchPage(executable, args) {
  // Descriptor 3 carries commands to the browser, 4 its answers, each message ending in NUL.
  const child = spawn(executable, [...args, "--remote-debugging-pipe", "about:blank"], { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();
  const listeners = new Set();
  let pending = Buffer.alloc(0);
  fromBrowser.on("data", (data) => {
    pending = Buffer.concat([pending, data]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const message = JSON.parse(pending.subarray(0, end).toString("utf8"));
      pending = pending.subarray(end + 1);
      if (message.id !== undefined) {
        const w = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) w?.fail(new Error(`${w.method}: ${message.error.message}`));
        else w?.done(message.result);
      } else {
        for (const l of listeners) l(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  exited.then(() => {
    for (const w of waiting.values()) w.fail(new Error("the browser exited"));
    waiting.clear();
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((done, fail) => {
      const id = nextId++;
      waiting.set(id, { done, fail, method });
      toBrowser.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });

  const { targetId } = await send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const page = (method, params) => send(method, params, sessionId);
  await page("Runtime.enable");
  return {
    /** Calls `handler(message)` for every event of the page. */
    onEvent(handler) {
      listeners.add((m) => {
        if (m.sessionId === sessionId) handler(m);
      });
    },
    command: page,
    async close() {
      await send("Browser.close").catch(() => {});
      await exited;
    },
    kill() {
      child.kill();
    },
  };
}

/**
 * Gives the page async functions answered here: `window[name](...args)` resolves with what
 * `handler(...args)` returns. The functions exist before any script of the page runs.
 */
export async function exposeFunctions(page, handlers) {
  const binding = "__benchCall";
  await page.command("Runtime.addBinding", { name: binding });
  const names = JSON.stringify(Object.keys(handlers));
  const shim = `(() => {
    const calls = new Map();
    let next = 0;
    const call = window.${binding};
    window.__benchAnswer = (id, value) => { calls.get(id)(value); calls.delete(id); };
    for (const name of ${names}) {
      window[name] = (...args) => new Promise((resolve) => {
        const id = next++;
        calls.set(id, resolve);
        call(JSON.stringify({ id, name, args }));
      });
    }
  })();`;
  await page.command("Page.addScriptToEvaluateOnNewDocument", { source: shim });
  page.onEvent(async (m) => {
    if (m.method !== "Runtime.bindingCalled" || m.params.name !== binding) return;
    const { id, name, args } = JSON.parse(m.params.payload);
    const value = await handlers[name](...args);
    await page.command("Runtime.callFunctionOn", {
      functionDeclaration: "function (id, value) { window.__benchAnswer(id, value); }",
      executionContextId: m.params.executionContextId,
      arguments: [{ value: id }, { value: value ?? null }],
    });
  });
}

/** Loads `url` and waits for its load event. */
export async function navigate(page, url) {
  await page.command("Page.enable");
  const loaded = new Promise((resolve) =>
    page.onEvent((m) => {
      if (m.method === "Page.loadEventFired") resolve();
    }),
  );
  await page.command("Page.navigate", { url });
  await loaded;
}

/** Evaluates an expression in the page, waits for its promise and returns its value. */
export async function evaluate(page, expression) {
  const { result, exceptionDetails } = await page.command("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
  if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
  return result.value;
}

/** Prints uncaught errors of the page. */
export function reportPageErrors(page) {
  page.onEvent((m) => {
    if (m.method === "Runtime.exceptionThrown") console.error("page error:", m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text);
  });
}

/** Sets the page's viewport. */
export async function setViewport(page, width, height) {
  await page.command("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
}
