/* global process, console */
// Serves the built benchmark page and a silent stand-in relay on loopback, runs the page in
// Debian's Chromium, reads the JS heap through the DevTools protocol when the page asks, and
// prints each figure of the room with agent runs beside the chat-only room with the ratio.
import { chromium } from "playwright-core";
import { staticServer } from "../static-files.mjs";
import { WebSocketServer } from "ws";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const [distDir] = process.argv.slice(2);

const server = staticServer(distDir);
// The rooms' sessions connect; nothing is sent to them.
new WebSocketServer({ server, path: "/ws" });
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const { port } = server.address();

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // Frames as fast as the page can draw them: the scroll's time is its work, not the display's rate.
    "--disable-frame-rate-limit", "--disable-gpu-vsync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  const cdp = await page.context().newCDPSession(page);
  await page.exposeFunction("heapUsed", async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    return usedSize;
  });
  await page.goto(`http://127.0.0.1:${port}/index.html?relay=ws://127.0.0.1:${port}/ws#/rooms`);
  const { runs, chat } = await page.evaluate(() => window.runBench(), undefined, { timeout: 0 });
  const ms = (n) => `${n.toFixed(0)} ms`;
  const mb = (n) => `${(n / 1024 / 1024).toFixed(1)} MB`;
  const ratio = (a, b) => `ratio ${(a / b).toFixed(2)}x`;
  console.log(`room with 5000 messages and 300 agent runs (200 KB coloured output each) beside the same 5000 messages alone; medians of 3 rounds`);
  console.log(`open to the drawn end: ${ms(runs.openMs)} vs ${ms(chat.openMs)}; ${ratio(runs.openMs, chat.openMs)} (goal <= 2)`);
  console.log(`the room engine alone loading the room from the store: ${ms(runs.engineMs)} vs ${ms(chat.engineMs)}; ${ratio(runs.engineMs, chat.engineMs)}`);
  console.log(
    `reading up from the end, 30 screens, each until its terminals are drawn: ${ms(runs.readScreenMs)} per screen vs ${ms(chat.readScreenMs)}; ` +
      `live terminal widgets at most ${runs.readMostWidgets}`,
  );
  console.log(`then the rest of the way to the top, a screen per frame: ${ms(runs.scrollMs)} in ${runs.steps} steps vs ${ms(chat.scrollMs)} in ${chat.steps}; ${ratio(runs.scrollMs, chat.scrollMs)} (goal <= 2)`);
  console.log(`terminals at the top drawn ${ms(runs.settleMs)} after the scroll stopped`);
  console.log(`JS heap after opening: ${mb(runs.heapOpen)} vs ${mb(chat.heapOpen)}; ${ratio(runs.heapOpen, chat.heapOpen)} (goal <= 1.5)`);
  console.log(`JS heap after scrolling to the top: ${mb(runs.heapAfter)} vs ${mb(chat.heapAfter)}; ${ratio(runs.heapAfter, chat.heapAfter)} (goal <= 1.5)`);
  console.log(`JS heap before opening (room list only): ${mb(runs.heapBefore)} vs ${mb(chat.heapBefore)}`);
  console.log(`live terminal widgets during that scroll: at most ${runs.mostWidgets}, mean ${runs.meanWidgets.toFixed(1)} per frame`);
} finally {
  await browser.close();
  server.close();
}
