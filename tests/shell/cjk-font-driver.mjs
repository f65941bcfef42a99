// Checks in the real shell window that Chinese labels are drawn with real glyphs, not the boxes
// of a missing font: each character of a few labels is drawn in the label's own computed font
// beside two code points that no font has, the window is captured from the X server, and every
// character must show ink that differs from the missing-glyph box.
// Usage: node cjk-font-driver.mjs <inspector port> <expect: drawn|missing> <screenshot>
//   (JSON settings on stdin: port). With "missing" it passes only when the boxes are seen: the
//   run with the CJK fonts hidden shows that the check can fail.
/* global process -- a Node script */
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { appUrl, drive, InspectorPage, pass } from "./support/inspector-page.mjs";

const [, , inspectorPort, expect, screenshot] = process.argv;
const env = JSON.parse(readFileSync(0, "utf8"));
const STEP_TIMEOUT_MS = 60000;

/** Labels of the sign-in page, found by their text: the top bar's link and the page heading. */
const LABELS = [
  { selector: ".topbar-links a", text: "登录" },
  { selector: "h1", text: "欢迎回到 Tessary" },
];
/** Unassigned code points: every font lacks them, so they show the missing-glyph box. */
const MISSING = ["\u0378", "\u0379"];
const CELL = 72;

const isCjk = (ch) => /[\u4e00-\u9fff]/.test(ch);

/** The window as the X server shows it, written to `path`. */
function captureWindow(path) {
  const wid = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Tessary$"]).toString().trim().split("\n")[0];
  execFileSync("import", ["-window", wid, path]);
}

function grayCell(path, x, y) {
  return execFileSync("convert", [path, "-crop", `${CELL}x${CELL}+${x}+${y}`, "+repage", "-depth", "8", "gray:-"]);
}

const ink = (cell) => cell.filter((v) => v < 128).length;
const differing = (a, b) => a.filter((v, i) => Math.abs(v - b[i]) > 32).length;

/** Draws, for every label, the missing glyphs and then its Chinese characters, one per cell, in the label's font. */
function probeScript() {
  return `(() => {
    const labels = ${JSON.stringify(LABELS)};
    const missing = ${JSON.stringify(MISSING)};
    const box = document.createElement("div");
    box.id = "cjk-probe";
    box.style.cssText = "position:fixed;left:0;top:0;right:0;bottom:0;background:#fff;z-index:2147483647";
    const rows = [];
    labels.forEach((label, row) => {
      const el = [...document.querySelectorAll(label.selector)].find((e) => e.textContent.trim() === label.text);
      if (!el) throw new Error("no element shows " + label.text);
      const cs = getComputedStyle(el);
      const chars = [...missing, ...[...label.text].filter((c) => /[\\u4e00-\\u9fff]/.test(c))];
      chars.forEach((ch, col) => {
        const s = document.createElement("span");
        s.textContent = ch;
        s.style.cssText = "position:absolute;color:#000;line-height:1;white-space:pre";
        s.style.left = 8 + col * ${CELL} + "px";
        s.style.top = 8 + row * ${CELL} + "px";
        for (const p of ["fontFamily", "fontSize", "fontWeight", "fontStyle"]) s.style[p] = cs[p];
        box.appendChild(s);
      });
      rows.push({ text: label.text, font: cs.fontWeight + " " + cs.fontSize + " " + cs.fontFamily });
    });
    document.body.appendChild(box);
    return rows;
  })()`;
}

const page = await InspectorPage.open(inspectorPort, { stepTimeoutMs: STEP_TIMEOUT_MS });
await drive(page, async () => {
  await page.until(() => page.eval(`document.readyState === "complete"`), "the client to start");
  await page.eval(`(location.href = ${JSON.stringify(appUrl(env.port, "/"))}, 0)`);
  await page.waitText("欢迎回到 Tessary");
  await page.evalAsync(`document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))`);
  captureWindow(screenshot);
  const [width, height] = execFileSync("identify", ["-format", "%w %h", screenshot]).toString().split(" ").map(Number);
  const view = await page.eval(`[innerWidth, innerHeight]`);
  // Page coordinates are image coordinates only when the page fills the captured window.
  if (width !== view[0] || height !== view[1]) throw new Error(`the window is ${width}x${height}, its page ${view[0]}x${view[1]}`);

  const rows = await page.eval(probeScript());
  await page.evalAsync(`new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))`);
  const probes = `${screenshot}.probe.png`;
  captureWindow(probes);
  await page.eval(`(document.getElementById("cjk-probe").remove(), 0)`);

  const missingSeen = [];
  rows.forEach((row, r) => {
    const cell = (col) => grayCell(probes, 8 + col * CELL, 8 + r * CELL);
    const box = cell(0);
    // Two different missing code points must look alike, or a box cannot be told from a glyph.
    if (differing(box, cell(1)) !== 0) throw new Error(`two missing glyphs look different in ${row.font}: the check cannot work`);
    [...row.text].filter(isCjk).forEach((ch, i) => {
      const drawn = cell(MISSING.length + i);
      if (ink(drawn) < 5 || differing(drawn, box) < 10) missingSeen.push(`${ch} of "${row.text}" (${row.font})`);
    });
  });

  if (expect === "missing") {
    if (missingSeen.length === 0) throw new Error("with the CJK fonts hidden the labels still look drawn: the check cannot fail");
    pass(`with the CJK fonts hidden the check sees missing glyphs: ${missingSeen.length} characters`);
    return;
  }
  if (missingSeen.length > 0) {
    throw new Error(`drawn as missing glyphs: ${missingSeen.join(", ")}; install a CJK font (scripts/bootstrap installs fonts-noto-cjk)`);
  }
  pass(`the labels ${rows.map((r) => JSON.stringify(r.text)).join(" and ")} are drawn with real glyphs in the window`);
});
