// Drives the settings panel inside the real shell window through WebKit's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER), the way a user would: clicks and reads the page's text.
// Usage: node settings-driver.mjs <inspector port> <scenario> (JSON settings on stdin).
/* global process -- a Node script */
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { drive, InspectorPage, openSettingsSignedIn, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort, scenario] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
/**
 * How long the page may take for one step (a start-up, a bridge command, a server answer): generous,
 * because the machine may be busy building while this runs.
 */
const STEP_TIMEOUT_MS = 60000;

async function openSettings(page) {
  await openSettingsSignedIn(page, env.port, env.session, "AI 模型 (Agent Host)");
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

async function exits(page) {
  await page.waitText("桌面版会直接保存配置并管理本机 Agent Host。");
  await page.click("Claude (Pro 订阅)");
  await page.click("添加并应用");
  await page.waitText("Agent Host 运行中");
  writeFileSync(env.exitTrigger, "");
  await page.waitText("Agent Host 已退出，退出码 1");
  await page.waitText('command "claude" not found on PATH');
  const text = await page.text();
  if (text.includes("Agent Host 运行中")) throw new Error(`still shown running:\n${text}`);
  await page.eval(`(document.querySelector(".agent-exit").scrollIntoView({ block: "center" }), 0)`);
  await page.evalAsync(`new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(r)), 300))`);
  execFileSync("import", ["-window", "root", env.screenshot]);
  pass("an agent host that ends by itself shows at once: not running, exit code 1, its last log line");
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

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
await drive(page, async () => {
  await openSettings(page);
  if (scenario === "run") await addAndRun(page);
  else if (scenario === "exits") await exits(page);
  else if (scenario === "missing") await missing(page);
  else throw new Error(`unknown scenario ${scenario}`);
});
