/* global process, console, Buffer, setTimeout, TextDecoder, fetch, performance */
// Starts a real tessary-server serving the benchmark page, connects a scripted agent host to
// its agent endpoint, runs the page in Debian's Chromium and prints the terminal block's
// sustained output rate beside the terminal widget's own write rate for the same text.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import WebSocket from "ws";
import { evaluate, exposeFunctions, launchPage, navigate, reportPageErrors, setViewport } from "./devtools.mjs";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const [distDir, serverBin] = process.argv.slice(2).map((p) => resolve(p));
/** Output per run: long enough that start-up costs vanish, small enough for the relay's queue. */
const TOTAL_BYTES = 8 * 1024 * 1024;
/**
 * Bytes per frame, one measurement each. The agent host gathers a program's output for 8 ms
 * and sends at most 256 KiB per frame, so sustained output arrives in 256 KiB frames; 4 KiB,
 * one pseudo-terminal read, is the worst case for per-frame costs and is what output slower
 * than half a megabyte a second arrives in. TERMINAL_BENCH_CHUNK_BYTES measures one size alone.
 * Boundaries fall inside characters too.
 */
const FRAMINGS = process.env.TERMINAL_BENCH_CHUNK_BYTES
  ? [{ bytes: Number(process.env.TERMINAL_BENCH_CHUNK_BYTES), label: "frames of the given size" }]
  : [
      { bytes: 256 * 1024, label: "256 KiB frames, as the agent host sends sustained output" },
      { bytes: 4096, label: "4 KiB frames, one pseudo-terminal read each (the worst case)" },
    ];
/**
 * Bytes a second the scripted agent sends at most: what the agent host's whole chain reaches
 * (pseudo-terminal, agent host, relay; bench/agent-host.sh measures 44–45 MB/s here). Sent
 * faster, the agent and the relay would do a run's work in a burst on the cores the page
 * needs. TERMINAL_BENCH_AGENT_RATE sets another rate in MB/s; 0 sends everything at once.
 */
const AGENT_RATE = Number(process.env.TERMINAL_BENCH_AGENT_RATE ?? 45) * 1024 * 1024;
/** Block and widget runs alternate; the median of the pair ratios is reported. */
const PAIRS = 5;
const AGENT_TOKEN = "zvek";

/** Sends `messages` in order, keeping to AGENT_RATE by their output bytes `sizes`. */
function sendPaced(socket, messages, sizes) {
  const start = performance.now();
  let next = 0;
  let sent = 0;
  const tick = () => {
    const allowed = AGENT_RATE > 0 ? ((performance.now() - start) / 1000) * AGENT_RATE : Infinity;
    while (next < messages.length && sent <= allowed) {
      socket.send(messages[next]);
      sent += sizes[next++];
    }
    if (next < messages.length) setTimeout(tick, 1);
  };
  tick();
}

function freePort() {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => done(port));
    });
  });
}

/**
 * Build-log-like output with colours, cursor moves and Chinese text, ending in a marker line,
 * and a first line of its own: the runs time what follows it, once the block stands.
 */
function makeOutput(startMarker, marker, chunkBytes) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < TOTAL_BYTES; i++) {
    const line =
      i % 7 === 0
        ? `\x1b[2K\r\x1b[1;32m[${String(i % 100).padStart(3)}%]\x1b[0m 链接目标 libtessary_${i}.so\n`
        : `\x1b[36m[${String(i % 100).padStart(3)}%]\x1b[0m Building CXX object src/module_${i}.cpp.o —— 编译中 \x1b[33mwarning\x1b[0m: unused ${i}\n`;
    lines.push(line);
    size += Buffer.byteLength(line);
  }
  lines.push(`${marker}\n`);
  const bytes = Buffer.from(lines.join(""), "utf8");
  const chunks = [];
  for (let at = 0; at < bytes.length; at += chunkBytes) chunks.push(bytes.subarray(at, at + chunkBytes));
  const decoder = new TextDecoder();
  const texts = chunks.map((c, i) => decoder.decode(c, { stream: i < chunks.length - 1 }));
  const head = `$ cmake --build build -j2  # ${startMarker}\r\n`;
  return { head, headB64: Buffer.from(head).toString("base64"), chunks, texts, bytes: bytes.length };
}

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const dataDir = mkdtempSync(join(tmpdir(), "tessary-terminal-bench-"));
const roomsOf = (framing) => Array.from({ length: PAIRS }, (_, i) => `terminal-bench-${framing}-${i}`);
const agentRooms = FRAMINGS.flatMap((_, f) => roomsOf(f).flatMap((r) => [r, `${r}-socket`]));
// The page's devices are anonymous: they enter only rooms the operator opened.
const server = spawn(serverBin, ["--listen", `127.0.0.1:${port}`, "--data-dir", dataDir, "--web-root", distDir, "--open-rooms", agentRooms.join(",")], {
  stdio: "ignore",
});
let page;
let agent;
try {
  for (let i = 0; ; i++) {
    try {
      await fetch(`${base}/api/rooms/x/adapters`);
      break;
    } catch {
      if (i > 100) throw new Error("tessary-server did not start");
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // The scripted agent stands in for the agent host, whose masking in C++ costs next to nothing;
  // masking in JavaScript here (an all-zero key lets `ws` skip it) would take the shared cores.
  agent = new WebSocket(`ws://127.0.0.1:${port}/agent/connect`, {
    headers: { Authorization: `Bearer ${AGENT_TOKEN}` },
    generateMask: (mask) => mask.fill(0),
  });
  await new Promise((done, fail) => {
    agent.once("open", done);
    agent.once("error", fail);
  });
  const welcome = new Promise((done) => agent.once("message", done));
  agent.send(JSON.stringify({ type: "hello", version: 1, device_id: "bench-agent", rooms: agentRooms }));
  await welcome;

  const marker = `__bench_end_${Date.now().toString(36)}__`;
  const startMarker = `__bench_start_${Date.now().toString(36)}__`;
  // The framing being measured; the page's calls below answer from it.
  let output;
  let b64;
  const frame = (invocation, data_b64) => ({ kind: "agent-output", adapter_id: "bench", invocation_id: invocation, data_b64 });
  const prepared = new Map();

  page = await launchPage(CHROMIUM, [
    "--no-sandbox",
    "--headless",
    "--disable-gpu",
    "--disable-dev-shm-usage",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ]);
  reportPageErrors(page);
  await setViewport(page, 1200, 800);
  await exposeFunctions(page, {
    outputText: () => ({ head: output.head, chunks: output.texts, bytes: output.bytes, startMarker, marker }),
    outputFrames: (invocation) => ({
      head: JSON.stringify(frame(invocation, output.headB64)),
      body: b64.map((data_b64) => JSON.stringify(frame(invocation, data_b64))),
    }),
    // An agent's own work of producing its output is not part of what is measured: its messages
    // are serialised before the timed run, which then covers the relay, the engine and the block.
    prepareOutput: (room, invocation) => {
      const message = (data_b64) => JSON.stringify({ type: "send", room, frame: frame(invocation, data_b64) });
      prepared.set(`${room} ${invocation}`, { head: [message(output.headB64)], body: b64.map(message) });
    },
    streamOutput: (room, invocation, part) => {
      const key = `${room} ${invocation}`;
      const messages = prepared.get(key)[part];
      if (part === "head") messages.forEach((m) => agent.send(m));
      else sendPaced(agent, messages, output.chunks.map((c) => c.length));
      if (part === "body") prepared.delete(key);
    },
  });
  await navigate(page, `${base}/app/index.html?relay=${encodeURIComponent(`ws://127.0.0.1:${port}/ws`)}`);
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const f = (n) => n.toFixed(1);
  for (const [i, framing] of FRAMINGS.entries()) {
    output = makeOutput(startMarker, marker, framing.bytes);
    b64 = output.chunks.map((c) => c.toString("base64"));
    const r = await evaluate(page, `window.runBench(${JSON.stringify(roomsOf(i))})`);
    const mbs = (ms) => r.bytes / 1024 / 1024 / (ms / 1000);
    console.log(`${framing.label}: ${(r.bytes / 1024 / 1024).toFixed(1)} MiB of coloured build output, ${PAIRS} pairs, medians`);
    for (const [n, p] of r.pairs.entries()) {
      console.log(
        `  pair ${n + 1}: relay → engine → terminal block ${f(mbs(p.block.ms))} MB/s (longest frame ${f(p.block.longestFrameMs)} ms); ` +
          `widget alone ${f(mbs(p.raw.ms))} MB/s (longest frame ${f(p.raw.longestFrameMs)} ms); ` +
          `bare socket on the relay ${f(mbs(p.relay.ms))} MB/s; ` +
          `engine → terminal block without the relay ${f(mbs(p.engine.ms))} MB/s (longest frame ${f(p.engine.longestFrameMs)} ms)`,
      );
    }
    const ratio = median(r.pairs.map((p) => p.raw.ms / p.block.ms));
    const clientRatio = median(r.pairs.map((p) => p.raw.ms / p.engine.ms));
    const relayRatio = median(r.pairs.map((p) => p.relay.ms / p.block.ms));
    console.log(
      `  terminal block through the relay: ${f(median(r.pairs.map((p) => mbs(p.block.ms))))} MB/s, widget's own write rate ${f(median(r.pairs.map((p) => mbs(p.raw.ms))))} MB/s, ` +
        `ratio ${(ratio * 100).toFixed(0)} % of the widget's rate; longest frame ${f(median(r.pairs.map((p) => p.block.longestFrameMs)))} ms beside ${f(median(r.pairs.map((p) => p.raw.longestFrameMs)))} ms`,
    );
    console.log(
      `  client alone (frames handed to the engine as socket messages): ${f(median(r.pairs.map((p) => mbs(p.engine.ms))))} MB/s, ` +
        `ratio ${(clientRatio * 100).toFixed(0)} % of the widget's rate, longest frame ${f(median(r.pairs.map((p) => p.engine.longestFrameMs)))} ms`,
    );
    console.log(`  through the relay the block runs at ${(relayRatio * 100).toFixed(0)} % of what a bare socket receives from it`);
  }
} finally {
  await page?.close();
  agent?.close();
  server.kill();
  rmSync(dataDir, { recursive: true, force: true });
}
