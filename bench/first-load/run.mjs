/* global process, console, URL, window, document, performance, indexedDB, requestAnimationFrame, MutationObserver */
// Serves the built client and the bare React page on loopback, with a stand-in account service
// that knows one signed-in user, and loads each page in fresh browser contexts in turn.
import { createServer } from "node:http";
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { chromium } from "playwright-core";
import { sendFile } from "../static-files.mjs";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const RUNS = Number(process.env.BENCH_FIRST_LOAD_RUNS ?? 7);
const [appDir, bareDir] = process.argv.slice(2);

const USER = { id: "usr_bench", email: "bench@example.org", display_name: "bench", username: null, avatar_url: null };

function serve(root) {
  return async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/auth/me") {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ user: USER }));
      return;
    }
    // Anything else the client asks of the service (the device key upload) succeeds quietly.
    if (url.pathname.startsWith("/auth/") || url.pathname.startsWith("/api/")) {
      res.writeHead(200, { "content-type": "application/json" }).end("{}");
      return;
    }
    if (url.pathname === "/seed.html") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end("<!doctype html><title>seed</title>");
      return;
    }
    await sendFile(root, req, res);
  };
}

async function listen(root) {
  const server = createServer(serve(root));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

/** The gzip size of the script the start page loads, and of every script in the build. */
async function scriptSizes(root) {
  const html = await readFile(join(root, "index.html"), "utf8").catch(() => readFile(join(root, "bare.html"), "utf8"));
  const entry = /<script type="module"[^>]*src="\.\/([^"]+)"/.exec(html)?.[1];
  const sizes = new Map();
  for (const f of await readdir(join(root, "assets"))) {
    if (f.endsWith(".js")) sizes.set(`assets/${f}`, gzipSync(await readFile(join(root, "assets", f)), { level: 9 }).length);
  }
  return { entry, sizes };
}

// Runs in the page before its own scripts: notes when the room list first appears, then the
// frame after, which is when it has been painted.
function watchFirstPaint() {
  window.__firstPaint = new Promise((resolve) => {
    const seen = () => {
      if (!document.querySelector(".room-list")) return false;
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
      return true;
    };
    const start = () => {
      if (seen()) return;
      const mo = new MutationObserver(() => {
        if (seen()) mo.disconnect();
      });
      mo.observe(document, { childList: true, subtree: true });
    };
    start();
  });
}

// The stored session, written where the client's browser credential store keeps it.
function seedSession() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open("tessary-credentials", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("entries");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction("entries", "readwrite");
      tx.objectStore("entries").put("bench-session", ["tessary.session", "default"]);
      tx.oncomplete = () => {
        open.result.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}

async function oneLoad(browser, origin, path, sizes, seed) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  try {
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error("page error:", e.message));
    if (seed) {
      await page.goto(`${origin}/seed.html`);
      await page.evaluate(seedSession);
    }
    await page.addInitScript(watchFirstPaint);
    await page.goto(`${origin}/${path}`);
    const { ms, scripts } = await page.evaluate(async () => {
      const ms = await window.__firstPaint;
      const scripts = performance
        .getEntriesByType("resource")
        .filter((e) => e.startTime <= ms && e.name.endsWith(".js"))
        .map((e) => new URL(e.name).pathname.slice(1));
      return { ms, scripts };
    });
    const kb = scripts.reduce((sum, s) => sum + (sizes.get(s) ?? 0), 0) / 1024;
    return { ms, kb };
  } finally {
    await context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await listen(appDir);
const bare = await listen(bareDir);
const appSizes = await scriptSizes(appDir);
const bareSizes = await scriptSizes(bareDir);
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const appRuns = [];
  const bareRuns = [];
  // Alternated, so that a busy moment of the machine falls on both.
  for (let i = 0; i < RUNS; i++) {
    appRuns.push(await oneLoad(browser, app.origin, `index.html?auth=${encodeURIComponent(app.origin)}#/rooms`, appSizes.sizes, true));
    bareRuns.push(await oneLoad(browser, bare.origin, "bare.html", bareSizes.sizes, false));
  }
  const kb = (n) => (n / 1024).toFixed(1);
  const entryKb = appSizes.sizes.get(appSizes.entry);
  const bareKb = bareSizes.sizes.get(bareSizes.entry);
  const appMs = median(appRuns.map((r) => r.ms));
  const bareMs = median(bareRuns.map((r) => r.ms));
  console.log(
    `entry script ${appSizes.entry}: ${kb(entryKb)} KB gzip; scripts fetched before the room list's first paint ${median(appRuns.map((r) => r.kb)).toFixed(1)} KB gzip; ` +
      `bare React page ${kb(bareKb)} KB gzip; ratio ${(entryKb / bareKb).toFixed(2)}x`,
  );
  console.log(
    `navigation to the room list's first paint, signed in: median ${appMs.toFixed(0)} ms over ${RUNS} runs; ` +
      `bare React page ${bareMs.toFixed(0)} ms; ratio ${(appMs / bareMs).toFixed(2)}x`,
  );
} finally {
  await browser.close();
  app.server.close();
  bare.server.close();
}
