/* global process, console, window */
// Serves the built benchmark page on loopback, runs it in Debian's Chromium and prints the
// client's search figures beside a plain IndexedDB cursor over the same records.
import { chromium } from "playwright-core";
import { staticServer } from "../static-files.mjs";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const [distDir] = process.argv.slice(2);

const server = staticServer(distDir);
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const { port } = server.address();

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(`http://127.0.0.1:${port}/index.html`);
  const r = await page.evaluate(() => window.runBench());
  const f = (n) => (n === null ? "—" : `${n.toFixed(1)} ms`);
  const ratio = (a, b) => (a === null || b === null ? "—" : `${(a / b).toFixed(2)}x`);
  console.log(`message search over ${r.messages} stored messages in ${r.rooms} rooms (median of runs; ratio = client / plain cursor)`);
  for (const c of r.cases) {
    console.log(
      `${c.label}: ${c.client.hits} hits; first results ${f(c.client.firstMs)}, full scan ${f(c.client.fullMs)}; ` +
        `plain cursor first ${f(c.raw.firstMs)}, full ${f(c.raw.fullMs)}; ratio first ${ratio(c.client.firstMs, c.raw.firstMs)}, full ${ratio(c.client.fullMs, c.raw.fullMs)}`,
    );
  }
} finally {
  await browser.close();
  server.close();
}
