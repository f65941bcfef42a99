// Drives one agent run end to end inside the real shell window through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), the way a user would: adds an adapter in the settings panel (the
// shell saves the file and starts the real agent host), mentions it in the room, approves the
// signed request and watches the live terminal finish, then takes a screenshot of the screen.
// Usage: node agent-approval-driver.mjs <inspector port> (JSON settings on stdin:
//   port, session, room, adapter, prompt, marker, release, screenshot).
/* global process, fetch -- a Node script */
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { drive, InspectorPage, openSettingsSignedIn, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
/**
 * How long the page may take for one step (a start-up, an agent host start, a server answer):
 * generous, because the machine may be busy building while this runs.
 */
const STEP_TIMEOUT_MS = 60000;

async function openSettingsSignedInWithKey(page) {
  await openSettingsSignedIn(page, env.port, env.session, "桌面版会直接保存配置并管理本机 Agent Host。");
  // The agent host checks approvals against the keys the account registered; signing in registers this device's.
  await page.until(async () => (await registeredKeys()).length > 0, "the device key to be registered for the account");
  pass("settings page opens signed in, inside the shell, which registered its device key");
}

async function registeredKeys() {
  const res = await fetch(`http://127.0.0.1:${env.port}/auth/me/pubkeys`, { headers: { Authorization: `Bearer ${env.session}` } });
  return (await res.json()).pubkeys ?? [];
}

/** The adapter ids the relay lists for the room. */
async function announcedAdapters() {
  const res = await fetch(`http://127.0.0.1:${env.port}/api/rooms/${encodeURIComponent(env.room)}/adapters`);
  const body = await res.json();
  return (body.adapters ?? []).map((a) => a.id);
}

async function addAdapter(page) {
  await page.click("Claude (Pro 订阅)");
  await page.click("添加并应用");
  await page.waitText("Agent Host 运行中");
  await page.until(async () => (await announcedAdapters()).includes(env.adapter), `the relay to list @${env.adapter} in ${env.room}`);
  pass(`adding the adapter starts the real agent host, which offers @${env.adapter} in ${env.room}`);
}

/** The text the room's terminal blocks show (xterm draws its rows into the page). */
const terminalText = `[...document.querySelectorAll(".term-host .xterm-rows")].map(r => r.textContent).join("\\n")`;

async function mentionAndApprove(page) {
  await page.eval(`(location.hash = ${JSON.stringify(`#/rooms/${encodeURIComponent(env.room)}`)}, 0)`);
  const message = `@${env.adapter} ${env.prompt}`;
  await page.fill('textarea[aria-label="消息"]', message);
  await page.click("发送");
  await page.waitText("想跑这条命令，需要你批准");
  const shown = await page.eval(`document.querySelector(".approval-prompt").textContent`);
  if (!shown.includes(env.prompt)) throw new Error(`the approval card shows ${JSON.stringify(shown)}`);
  pass(`the mention asks for approval of ${JSON.stringify(shown)}`);

  await page.click("批准并执行");
  await page.until(async () => (await page.eval(terminalText)).includes(env.marker), "the program's output in the terminal");
  // The program holds on until released, so its output is known to have arrived while it ran.
  const running = await page.eval(`document.querySelector(".term-pill").textContent`);
  if (running !== "运行中…") throw new Error(`the block's pill reads ${JSON.stringify(running)} while the program runs`);
  pass("after the signed approval the program's output streams live into the terminal block");
  writeFileSync(env.release, "");
  await page.until(async () => (await page.eval(terminalText)).includes("finished"), "the program's last line");
  await page.until(
    async () => (await page.eval(`[...document.querySelectorAll(".term-status")].map(s => s.textContent).join()`)) === "已完成",
    "the terminal block to read 已完成",
  );
  const pill = await page.eval(`document.querySelector(".term-pill").textContent`);
  if (pill !== "✓ 完成") throw new Error(`the block's pill reads ${JSON.stringify(pill)}`);
  const hint = await page.eval(`document.querySelector(".approval-hint")?.textContent ?? ""`);
  if (hint !== "已发送签名，等待 agent 执行") throw new Error(`the approval card reads ${JSON.stringify(hint)}`);
  pass("the block shows ✓ 完成 and 已完成 once the program exits 0");
  // Keep the finished block in view for the picture.
  await page.eval(`(document.querySelector(".term-block").scrollIntoView({ block: "center" }), 0)`);
  // The window sits in the top left corner of an otherwise black screen.
  execFileSync("import", ["-window", "root", "-trim", "+repage", env.screenshot]);
}

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
await drive(page, async () => {
  await openSettingsSignedInWithKey(page);
  await addAdapter(page);
  await mentionAndApprove(page);
});
