// Drives tests/shell/desktop-app.sh: the shell window through WebKit's remote inspector, the X
// server through xdotool, another member through the relay. Usage: node desktop-app-driver.mjs
// <inspector port> (JSON settings on stdin: port, alice, bob (sign-up answers), work, shell, shots:
// where screenshots go).
/* global process, setTimeout, fetch, Buffer -- a Node script */
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import WebSocket from "ws";
import { drive, InspectorPage, openSettingsSignedIn, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
const STEP_TIMEOUT_MS = 60000;
const ROOM = "desk-room";
const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const lines = (file) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : []);
const notifications = () => lines(`${env.work}/notifications.jsonl`).map((l) => JSON.parse(l));
const opened = () => lines(`${env.work}/opened`);

/** Saves the whole screen as $BUILD_DIR/desktop-app-<name>.png, for a person to look at. */
function screenshot(name) {
  execFileSync("import", ["-window", "root", `${env.shots}/desktop-app-${name}.png`]);
}

/** Visible X windows whose title matches `pattern`. */
function windows(pattern) {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", pattern], { encoding: "utf8" });
  return r.stdout.split("\n").filter(Boolean);
}

async function waitFor(check, what) {
  await page.until(async () => check(), what);
}

/** Another member in the room, speaking through the relay with a proven account id. */
async function joinAsBob() {
  const proof = "tessary.bearer." + Buffer.from(env.bob.session).toString("base64url");
  const url = `ws://127.0.0.1:${env.port}/ws?room=${ROOM}&device=${env.bob.user.id}`;
  const ws = new WebSocket(url, ["tessary.v1", proof]);
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  return ws;
}

/** The room open in the window, its connection up. */
async function openRoom() {
  await page.eval(`(location.hash = "#/rooms/${ROOM}", 0)`);
  await page.waitText(`# ${ROOM}`);
  // The composer is enabled once the room's socket is open.
  await waitFor(async () => (await page.eval(`document.querySelector("textarea")?.disabled === false`)) === true, "the room's connection");
}

/** Clicks the "允许" button of the shell's native permission dialog. */
async function allowInDialog() {
  let dialog = [];
  await waitFor(() => (dialog = windows("Tessary 权限请求")).length > 0, "the permission dialog");
  const geometry = execFileSync("xdotool", ["getwindowgeometry", dialog[0]], { encoding: "utf8" });
  const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(geometry);
  screenshot("permission-dialog");
  // "允许" is the right-hand one of the two buttons along the dialog's bottom edge.
  execFileSync("xdotool", ["mousemove", "--window", dialog[0], String(Math.round(w * 0.75)), String(h - 12), "click", "1"]);
}

async function notificationPermission() {
  // The user opens the room's bell menu; the client asks for the permission from that click
  // (WebKit refuses a request made without one), the shell asks in a native dialog.
  await page.eval(`document.querySelector('.room-header button[aria-label^="通知"]').click()`, { userGesture: true });
  await allowInDialog();
  await waitFor(async () => (await page.eval("Notification.permission")) === "granted", "the page's permission");
  const stored = JSON.parse(readFileSync(`${env.work}/data/permissions.json`, "utf8"));
  if (stored.notifications !== true || stored.microphone !== true) throw new Error(`stored ${JSON.stringify(stored)}`);
  pass("the notification permission is asked in a native dialog, and the answer is kept beside the stored microphone one");
  // The bell's menu opened after the answer; only mentions from now on.
  await page.click("仅 @我");
  if ((await page.eval(`document.querySelector('.room-header button[aria-label^="通知"]').title`)) !== "通知: 仅 @我") {
    throw new Error("the room's notification mode did not change");
  }
}

async function mentionWhileUnfocused(bob) {
  // Another program takes the focus; the window stays on screen.
  const other = spawn("xmessage", ["-title", "other-program", "elsewhere"], { stdio: "ignore" });
  try {
    let found = [];
    await waitFor(() => (found = windows("^other-program$")).length > 0, "another program's window");
    execFileSync("xdotool", ["windowfocus", "--sync", found[0]], { timeout: STEP_TIMEOUT_MS });
    await waitFor(async () => (await page.eval("document.hasFocus()")) === false, "the window to lose the focus");
    bob.send("just chatting");
    bob.send(`hey @${env.alice.user.id} look at this`);
    await waitFor(() => notifications().some((n) => n.body.includes("look at this")), "the mention's notification");
    const shown = notifications();
    const mention = shown.find((n) => n.body.includes("look at this"));
    if (mention.summary !== `# ${ROOM}`) throw new Error(`notification title ${JSON.stringify(mention.summary)}`);
    if (shown.some((n) => n.body.includes("just chatting"))) throw new Error("a message without a mention was notified in mentions mode");
    pass("an @mention from another member reaches the desktop's notification service while the window has no focus");
  } finally {
    other.kill();
  }
}

async function microphone() {
  const tracks = await page.evalAsync(
    `navigator.mediaDevices.getUserMedia({ audio: true }).then(s => { const n = s.getAudioTracks().length; s.getTracks().forEach(t => t.stop()); return n; })`,
  );
  if (tracks !== 1) throw new Error(`got ${tracks} audio tracks`);
  if (windows("Tessary 权限请求").length > 0) throw new Error("a dialog asked again");
  pass("the microphone is given from the stored answer without asking");
  const camera = await page.evalAsync(`navigator.mediaDevices.getUserMedia({ video: true }).then(() => "given", e => e.name)`);
  if (camera === "given") throw new Error("the camera was given");
  pass(`the camera, never asked for by the client, is refused (${camera})`);
}

async function links() {
  await page.eval(`(window.open("https://example.com/from-window-open", "_blank", "noopener,noreferrer"), 0)`);
  await page.eval(`(() => { const a = document.createElement("a"); a.href = "mailto:someone@example.com"; document.body.append(a); a.click(); a.remove(); return 0; })()`);
  await page.eval(`(() => { const a = document.createElement("a"); a.href = "https://example.org/clicked"; document.body.append(a); a.click(); a.remove(); return 0; })()`);
  await page.eval(`(window.open("file:///etc/hostname", "_blank"), 0)`);
  const expected = ["https://example.com/from-window-open", "mailto:someone@example.com", "https://example.org/clicked"];
  await waitFor(() => expected.every((u) => opened().includes(u)), "the fake browser to be handed the links");
  await sleep(500);
  if (opened().some((u) => u.startsWith("file:"))) throw new Error("a file address was handed to the desktop");
  if (!(await page.eval("location.href")).startsWith("tessary://localhost/")) throw new Error("the view left the app");
  pass("web and mail links open in the user's browser, the view stays in the app, a file address is refused");
}

async function htmlAttachment(bob) {
  const name = "report-page.html";
  const dataUrl = "data:text/html;base64," + Buffer.from("<h1>report</h1>").toString("base64");
  bob.send(JSON.stringify({ kind: "chat-attachment", attachment: { kind: "html", name, mime: "text/html", dataUrl, size: 15 } }));
  await page.waitText(name);
  await page.click("打开");
  await waitFor(() => windows(`^${name}$`).length > 0, "a window showing the attachment");
  screenshot("attachment-window");
  pass('the HTML attachment\'s "打开" opens a window of its own');
}

async function contentPolicy() {
  const header = await page.evalAsync(`fetch("/index.html").then(r => r.headers.get("content-security-policy"))`);
  for (const part of ["script-src 'self' 'sha256-", "frame-ancestors 'none'", "object-src 'none'"]) {
    if (!header?.includes(part)) throw new Error(`the content policy ${JSON.stringify(header)} lacks ${part}`);
  }
  const ran = await page.eval(`(() => { const s = document.createElement("script"); s.textContent = "window.__injected = 1"; document.head.append(s); return window.__injected === 1; })()`);
  if (ran) throw new Error("an injected inline script ran");
  pass("the pages carry a strict content policy: an injected inline script does not run");
}

async function logoKeepsAddresses() {
  await page.eval(`(localStorage.setItem("tessary.theme", "dark"), window.__leaving = true, document.querySelector("a.brand").click(), 0)`);
  await page.until(async () => (await page.eval("window.__leaving !== true && document.readyState === 'complete'")) === true, "the logo link's page");
  const href = await page.eval("location.href");
  if (href.includes("auth=")) throw new Error(`the logo link kept the query: ${href}`);
  // Signed in against the test service: the session check went there, not to the built-in one.
  await page.until(async () => (await page.eval("location.hash")) === "#/rooms", "the rooms after the logo link");
  await page.waitText(env.alice.user.email);
  const token = await page.evalAsync(`window.__TESSARY__.core.invoke("credential_get", { service: "tessary.session", account: "default" })`);
  if (token !== env.alice.session) throw new Error("the session token was lost");
  pass(`the logo link (${href}) keeps the service addresses and the session`);
  if ((await page.eval(`document.documentElement.getAttribute("data-theme")`)) !== "dark") throw new Error("the theme snippet did not run");
  pass("the theme snippet, allowed by its hash, still runs");
}

async function signInLink() {
  const email = `carol-${env.port}@example.com`;
  await fetch(`http://127.0.0.1:${env.port}/auth/magic-link/request`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email }),
  });
  const mail = lines(`${env.work}/mail.jsonl`).map((l) => JSON.parse(l)).find((m) => m.to === email);
  if (!mail?.app_link?.startsWith("tessary://localhost/#/auth-success?session=")) throw new Error(`mail ${JSON.stringify(mail)}`);
  const childEnv = { ...process.env };
  delete childEnv.WEBKIT_INSPECTOR_HTTP_SERVER;
  const second = (link) => spawnSync(env.shell, [link], { env: childEnv, encoding: "utf8", timeout: 60000 });

  const forged = second("tessary://localhost/?auth=http://127.0.0.1:1#/auth-success?session=abc");
  if (forged.status === 0) throw new Error("a link with its own service address was accepted");
  if (!forged.stderr.includes("not a Tessary link")) throw new Error(`refusal text ${JSON.stringify(forged.stderr)}`);
  pass("a link that names its own service is refused before it reaches the window");

  const run = second(mail.app_link);
  if (run.status !== 0) throw new Error(`the second start ended with ${run.status}: ${run.stderr}`);
  // Alice is signed in: the page asks before it switches to the link's account.
  await page.click("切换账号");
  await page.until(async () => (await page.eval("location.hash")) === "#/rooms", "the rooms after the sign-in link");
  await page.waitText(email);
  if (windows("^Tessary$").length !== 1) throw new Error("a second window opened");
  pass("a tessary: sign-in link from the mail, started as a second program, signs the running window in");
}

await drive(page, async () => {
  await openSettingsSignedIn(page, env.port, env.alice.session, env.alice.user.email);
  await contentPolicy();
  await openRoom();
  await notificationPermission();
  const bob = await joinAsBob();
  try {
    await mentionWhileUnfocused(bob);
    await microphone();
    await links();
    await htmlAttachment(bob);
  } finally {
    bob.close();
  }
  await logoKeepsAddresses();
  await signInLink();
});
