// Types fast into the room's message field of the real shell window with real key presses
// (xdotool, 20 keys per second), clicks into the search field straight after the last key, and
// checks where every key landed.
// Usage: node typing-driver.mjs <inspector port> (JSON settings on stdin: port, session, room).
/* global process, setTimeout */
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { drive, InspectorPage, openSettingsSignedIn, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
const STEP_TIMEOUT_MS = 60000;
const KEY_DELAY_MS = 50;
const FIELD = 'textarea[aria-label="消息"]';
const SEARCH = 'input[type="search"]';
// Letters, digits, spaces, capitals and punctuation: each goes through a different key path.
const TEXT = "Fast typing, 20 keys/s: the quick brown fox jumps over 13 lazy dogs!";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdotool = (...args) => execFileSync("xdotool", args).toString().trim();

/** Screen position of the centre of the element `selector` picks. */
async function centre(page, selector) {
  const wid = xdotool("search", "--onlyvisible", "--name", "^Tessary$").split("\n")[0];
  const geometry = xdotool("getwindowgeometry", "--shell", wid);
  const x0 = Number(/X=(\d+)/.exec(geometry)[1]);
  const y0 = Number(/Y=(\d+)/.exec(geometry)[1]);
  const r = await page.eval(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
  return [String(Math.round(x0 + r[0])), String(Math.round(y0 + r[1]))];
}

const valueOf = (page, selector) => page.eval(`document.querySelector(${JSON.stringify(selector)}).value`);

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
await drive(page, async () => {
  await openSettingsSignedIn(page, env.port, env.session, "Agent Host");
  await page.eval(`(location.hash = ${JSON.stringify(`#/rooms/${encodeURIComponent(env.room)}`)}, 0)`);
  await page.until(() => page.eval(`!!document.querySelector('${FIELD}:not([disabled])') && !!document.querySelector('${SEARCH}')`), "the room's message field");

  const field = await centre(page, FIELD);
  const search = await centre(page, SEARCH);
  xdotool("mousemove", ...field, "click", "1");
  await page.until(() => page.eval(`document.activeElement === document.querySelector('${FIELD}')`), "the message field to take the focus");
  xdotool("type", "--delay", String(KEY_DELAY_MS), TEXT);
  xdotool("mousemove", ...search, "click", "1");
  await page.until(() => page.eval(`document.activeElement === document.querySelector('${SEARCH}')`), "the search field to take the focus");
  // Anything still on its way would land within this time.
  await sleep(2000);
  const typed = await valueOf(page, FIELD);
  const searched = await valueOf(page, SEARCH);
  if (typed !== TEXT || searched !== "") {
    throw new Error(`keys landed wrong: message field ${JSON.stringify(typed)}, search field ${JSON.stringify(searched)}`);
  }
  pass(`${TEXT.length} keys at 20 keys/s all land in the message field, in order, none in the field clicked next`);
});
