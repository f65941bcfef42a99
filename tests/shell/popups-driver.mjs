// Checks the shell's own pop-ups in the real window: a title's tooltip stays on one line, and
// opening the file chooser for an input that asks for images logs no GLib-CRITICAL. Drives the
// pointer with xdotool, since tooltips and file choosers need real pointer events.
// Usage: node popups-driver.mjs <inspector port> <screenshot> (JSON settings on stdin: port,
// session, shellLog).
/* global process -- a Node script */
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { drive, InspectorPage, openSettingsSignedIn, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort, screenshot] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
const STEP_TIMEOUT_MS = 60000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args).toString().trim();

/** Top-level X windows as `id WxH+X+Y`, the shell's tooltip among them once it shows. */
function topWindows() {
  const tree = execFileSync("xwininfo", ["-root", "-children"]).toString();
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm)].map((m) => ({
    id: m[1],
    width: Number(m[2]),
    height: Number(m[3]),
  }));
}

function mapped(id) {
  return execFileSync("xwininfo", ["-id", id]).toString().includes("Map State: IsViewable");
}

/** Screen position of the centre of the element `selector` picks. */
async function centre(page, selector) {
  const wid = xdotool("search", "--onlyvisible", "--name", "^Tessary$").split("\n")[0];
  const geometry = xdotool("getwindowgeometry", "--shell", wid);
  const x0 = Number(/X=(\d+)/.exec(geometry)[1]);
  const y0 = Number(/Y=(\d+)/.exec(geometry)[1]);
  const r = await page.eval(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
  return [Math.round(x0 + r[0]), Math.round(y0 + r[1])];
}

async function tooltip(page) {
  const before = new Set(topWindows().filter((w) => mapped(w.id)).map((w) => w.id));
  const [x, y] = await centre(page, 'button[title="更换头像"]');
  xdotool("mousemove", String(x - 2), String(y - 2));
  await sleep(100);
  xdotool("mousemove", String(x), String(y));
  let tip = null;
  for (let i = 0; i < 100 && tip === null; i++) {
    await sleep(100);
    tip = topWindows().find((w) => !before.has(w.id) && mapped(w.id)) ?? null;
  }
  if (tip === null) throw new Error("no tooltip window appeared over 更换头像");
  // A popup may be mapped before it takes its final size: read it again once it has settled.
  for (let i = 0; i < 20; i++) {
    await sleep(200);
    const now = topWindows().find((w) => w.id === tip.id);
    if (now && now.width === tip.width && now.height === tip.height) break;
    if (now) tip = now;
  }
  execFileSync("import", ["-window", "root", screenshot]);
  // Four Chinese characters on one line are about three times as wide as high; wrapped after
  // every two they stand taller than wide.
  if (tip.width <= tip.height) throw new Error(`the tooltip 更换头像 wraps: ${tip.width}x${tip.height}`);
  pass(`the tooltip 更换头像 shows on one line (${tip.width}x${tip.height})`);
  xdotool("mousemove", "0", "0");
}

async function fileChooser(page) {
  const [x, y] = await centre(page, 'button[title="更换头像"]');
  xdotool("mousemove", String(x), String(y), "click", "1");
  // The chooser goes to the desktop's file chooser service first (there is none here) and falls
  // back to GTK's dialog; give both time to be built.
  await sleep(3000);
  xdotool("key", "Escape");
  const log = readFileSync(env.shellLog, "utf8");
  const critical = log.split("\n").filter((l) => l.includes("CRITICAL"));
  if (critical.length > 0) throw new Error(`opening the file chooser logged:\n${critical.join("\n")}`);
  pass("opening the file chooser for images logs no GLib-CRITICAL");
}

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
await drive(page, async () => {
  await openSettingsSignedIn(page, env.port, env.session, "AI 模型 (Agent Host)");
  await page.until(() => page.eval(`document.querySelector('button[title="更换头像"]') !== null`), "the avatar button");
  await tooltip(page);
  await fileChooser(page);
});
