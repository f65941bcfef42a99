// One typing run in a real window under Xvfb: focuses the message field with a real click, types
// KEYS characters at 20 keys per second with xdotool, and prints one JSON line with the CPU each
// kind of process spent per keystroke (idle cost over the same time taken off), the time from
// each keydown to the frame after it, and how long the field took to hold everything after the
// last key was sent.
// Usage: node drive.mjs <inspector port> <program pid> <window name> <keys> (JSON settings on
// stdin: {mode: "bare"} or {mode: "shell", port, session, room, seed}).
/* global process, console, setTimeout */
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { appUrl, InspectorPage } from "../../tests/shell/support/inspector-page.mjs";

const [, , inspectorPort, programPid, windowName, keysArg] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
const KEYS = Number(keysArg);
const KEY_DELAY_MS = 50; // 20 keys per second
// Time for the last frames and messages after the last key, counted in both windows alike.
const SETTLE_MS = 1000;
const STEP_TIMEOUT_MS = 60000;
const FIELD = 'textarea[aria-label="消息"]';
const TICKS_PER_SECOND = 100;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args).toString().trim();

/** The program and every process under it, by kind, with the CPU ticks each has used. */
function ticksByKind(root) {
  const procs = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const fields = stat.slice(close + 2).split(" ");
      procs.set(entry, { comm, ppid: fields[1], ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  const under = new Set([String(root)]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of procs) {
      if (!under.has(pid) && under.has(p.ppid)) {
        under.add(pid);
        grew = true;
      }
    }
  }
  const out = { ui: 0, web: 0, network: 0, other: 0 };
  for (const pid of under) {
    const p = procs.get(pid);
    if (!p) continue;
    const kind = pid === String(root) ? "ui" : p.comm.startsWith("WebKitWebProces") ? "web" : p.comm.startsWith("WebKitNetworkPr") ? "network" : "other";
    out[kind] += p.ticks;
  }
  return out;
}

const minus = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, a[k] - b[k]]));

async function openRoom(page) {
  await page.until(() => page.eval(`document.readyState === "complete" && document.getElementById("root").childElementCount > 0`), "the client to start");
  // Move to the service under test before the session is stored, then open the room signed in.
  const url = appUrl(env.port, "/");
  await page.eval(`(location.href = ${JSON.stringify(url)}, 0)`);
  await page.until(async () => (await page.eval("location.href")).startsWith(url.slice(0, url.indexOf("#"))), "the page of the test service");
  await page.until(() => page.eval(`document.readyState === "complete"`), "the page to load");
  await page.evalAsync(`window.__TESSARY__.core.invoke("credential_set", { service: "tessary.session", account: "default", value: ${JSON.stringify(env.session)} })`);
  await page.eval(`(location.hash = ${JSON.stringify(`#/rooms/${encodeURIComponent(env.room)}`)}, location.reload(), 0)`);
  await page.until(() => page.eval(`!!document.querySelector('${FIELD}:not([disabled])')`), "the room's message field");
  // A room with history: what a keystroke must not redraw.
  await page.evalAsync(`(async () => {
    const field = document.querySelector('${FIELD}');
    const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
    for (let i = 0; i < ${Number(env.seed)}; i++) {
      set.call(field, "history line " + i + " with a few more words to wrap and measure");
      field.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => setTimeout(r, 0));
      document.querySelector('button[aria-label="发送"]').click();
      await new Promise((r) => setTimeout(r, 10));
    }
  })()`);
  await page.waitText(`history line ${Number(env.seed) - 1} `);
}

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
try {
  if (env.mode === "shell") await openRoom(page);
  else await page.until(() => page.eval(`!!document.querySelector('${FIELD}')`), "the text area");
  await sleep(1000);

  // From each keydown to just after the frame that follows it.
  await page.eval(`(() => {
    window.__lat = [];
    document.querySelector('${FIELD}').addEventListener("keydown", () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
    }, true);
    return 0;
  })()`);
  const rect = await page.eval(`(() => { const r = document.querySelector('${FIELD}').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
  const wid = xdotool("search", "--onlyvisible", "--name", `^${windowName}$`).split("\n")[0];
  const geometry = xdotool("getwindowgeometry", "--shell", wid);
  const x = Math.round(Number(/X=(\d+)/.exec(geometry)[1]) + rect[0]);
  const y = Math.round(Number(/Y=(\d+)/.exec(geometry)[1]) + rect[1]);
  xdotool("mousemove", String(x), String(y), "click", "1");
  await sleep(1000);
  if (!(await page.eval(`document.activeElement === document.querySelector('${FIELD}')`))) throw new Error("the click did not focus the field");

  const text = "abcdefghij klmnopqrst uvwxyz0123 ".repeat(Math.ceil(KEYS / 33)).slice(0, KEYS);
  const windowMs = KEYS * KEY_DELAY_MS + SETTLE_MS;

  const idleStart = ticksByKind(programPid);
  await sleep(windowMs);
  const idle = minus(ticksByKind(programPid), idleStart);

  const typeStart = ticksByKind(programPid);
  const t0 = Date.now();
  xdotool("type", "--delay", String(KEY_DELAY_MS), text);
  const sent = Date.now();
  await page.until(async () => (await page.eval(`document.querySelector('${FIELD}').value.length`)) >= KEYS, "every key in the field");
  const backlogMs = Date.now() - sent;
  await sleep(Math.max(0, t0 + windowMs - Date.now()));
  const elapsed = Date.now() - t0;
  const typing = minus(ticksByKind(programPid), typeStart);

  const value = await page.eval(`document.querySelector('${FIELD}').value`);
  const latencies = (await page.eval("window.__lat")).sort((a, b) => a - b);
  // Idle cost scaled to the typing window, which may have run past its planned length.
  const msPerKey = Object.fromEntries(
    Object.keys(typing).map((k) => [k, ((typing[k] - (idle[k] * elapsed) / windowMs) * (1000 / TICKS_PER_SECOND)) / KEYS]),
  );
  console.log(
    JSON.stringify({
      cpuMsPerKey: msPerKey,
      keyToFrameMs: latencies[Math.floor(latencies.length / 2)],
      keyToFrameP90Ms: latencies[Math.floor(latencies.length * 0.9)],
      backlogMs,
      exact: value === text,
    }),
  );
} finally {
  page.close();
}
