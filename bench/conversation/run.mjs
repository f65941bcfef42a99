/* global process, console, setInterval, setTimeout, clearInterval, window */
// Serves the built benchmark page and a stand-in relay on loopback, runs the page in
// Debian's Chromium and prints each figure beside its baseline with the ratio.
import { chromium } from "playwright-core";
import { staticServer } from "../static-files.mjs";
import { WebSocketServer } from "ws";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const [distDir] = process.argv.slice(2);
/** Messages per second the stand-in relay sends into the room while streaming. */
const RATE = 100;
/** Streaming lasts a little longer than the page's frame sample. */
const STREAM_MS = 5_500;

const server = staticServer(distDir);
const relay = new WebSocketServer({ server, path: "/ws" });
const sockets = new Set();
relay.on("connection", (ws) => {
  sockets.add(ws);
  ws.on("close", () => sockets.delete(ws));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const { port } = server.address();

let sent = 0;
/** Starts one stream of numbered messages, continuing the numbering; returns the first number. */
function stream() {
  const first = sent;
  let n = first;
  const timer = setInterval(() => {
    for (const ws of sockets) ws.send(`relay message ${n} 这是对方发来的一条消息`);
    n++;
    sent = n;
  }, 1000 / RATE);
  setTimeout(() => clearInterval(timer), STREAM_MS);
  return first;
}

const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.exposeFunction("startStream", async () => stream());
  await page.goto(`http://127.0.0.1:${port}/index.html?relay=ws://127.0.0.1:${port}/ws#/rooms`);
  const r = await page.evaluate(() => window.runBench());
  const f = (n) => n.toFixed(1);
  const { route, stream: s } = r;
  console.log(
    `route change to a drawn room, 10000 stored messages: ${f(route.bigMs)} ms (engine history load alone ${f(route.engineMs)} ms, React commits ${f(route.bigReactMs)} ms); ` +
      `empty room ${f(route.emptyMs)} ms; ratio ${(route.bigMs / route.emptyMs).toFixed(1)}x`,
  );
  const frames = (label, x) =>
    console.log(
      `frames while ${RATE} messages/s arrive, ${label}: mean ${f(x.meanMs)} ms, p95 ${f(x.p95Ms)} ms, max ${f(x.maxMs)} ms, ` +
        `long tasks ${f(x.longTaskMs)} ms, React commits ${f(x.reactMs)} ms, newest shown #${x.lastShown} (this stream began at #${x.firstSent}); ` +
        `ratio to idle: mean ${(x.meanMs / s.idle.meanMs).toFixed(2)}x, p95 ${(x.p95Ms / s.idle.p95Ms).toFixed(2)}x`,
    );
  console.log(`idle frames in the same room: mean ${f(s.idle.meanMs)} ms, p95 ${f(s.idle.p95Ms)} ms`);
  frames("room muted", s.muted);
  frames("alert sound on (default mode)", s.all);
} finally {
  await browser.close();
  server.close();
}
