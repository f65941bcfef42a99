/* global process, console */
// Serves the bundled benchmark page on loopback, runs it in Debian's Chromium and prints
// each figure beside its baseline with the ratio.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const [bundlePath] = process.argv.slice(2);
const script = await readFile(bundlePath, "utf8");
const page_html = `<!doctype html><meta charset="utf-8"><title>engine bench</title><script>${script.replace(/<\/script/g, "<\\/script")}</script>`;

const server = createServer((req, res) => {
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end(page_html);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const { port } = server.address();

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  // The session's socket goes to a closed loopback port: the bench measures the engine, not a relay.
  await page.goto(`http://127.0.0.1:${port}/?relay=ws://127.0.0.1:9/ws`);
  const r = await page.evaluate(() => globalThis.runBench());
  const fmt = (n) => n.toFixed(1);
  console.log(`(medians; ratios are medians of adjacent engine/baseline pairs)`);
  console.log(`open room, 10000 stored events: engine ${fmt(r.open.engineMs)} ms, raw IndexedDB read ${fmt(r.open.rawMs)} ms, ratio ${r.open.ratio.toFixed(2)}x`);
  console.log(`agent output dispatch: engine ${fmt(r.output.engineMBs)} MB/s, base64 (${r.output.nativeBase64 ? "Uint8Array.fromBase64" : "atob"}) + TextDecoder ${fmt(r.output.plainMBs)} MB/s, ratio ${r.output.ratio.toFixed(2)}x the time`);
  console.log(`  beside the same decoding that also keeps the text as one string: ${fmt(r.output.keptMBs)} MB/s, ratio ${r.output.keptRatio.toFixed(2)}x the time`);
} finally {
  await browser.close();
  server.close();
}
