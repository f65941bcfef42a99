/* global process, console, setTimeout, setInterval, clearInterval */
// Sustained load on a running tessary-server: CONNS sockets in ROOMS rooms, each
// sending RATE frames a second for SECONDS. Prints one JSON line with the relay's
// resident memory, deliveries against those expected, and p50/p99 latency.
// Memory is sampled every second under load. Each tenth of the run is reported by
// its highest sample, so the figures compare peaks with peaks: "start" is the
// second tenth (the first warms queues and caches up), "middle" the sixth and
// "end" the last. The run is flat when neither middle nor end is more than 10 %
// above start. "after" is the memory once everything was delivered and the relay
// had a few seconds to give unused memory back.
// With --kill-at S it SIGKILLs the relay S seconds in and prints what every
// socket received, by room, for the chaos check (chaos.mjs).
// Usage: node soak.mjs --port P --relay-pid PID [--conns 1000 --rooms 50 --rate 10 --seconds 600]
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const port = Number(args.port);
const relayPid = Number(args['relay-pid']);
const conns = Number(args.conns ?? 1000);
const roomCount = Number(args.rooms ?? 50);
const rate = Number(args.rate ?? 10);
const seconds = Number(args.seconds ?? 600);
const killAt = args['kill-at'] === undefined ? undefined : Number(args['kill-at']);

const rssKb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${relayPid}/status`, 'utf8'))[1]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const sockets = [];
const received = new Map(); // room -> Set of frame texts any socket there received
let expected = 0;
let delivered = 0;
const latencies = [];

async function open(i) {
  const room = `soak-${i % roomCount}`;
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?room=${room}&device=soak-${i}`);
  ws.on('error', () => {});
  await new Promise((res, rej) => {
    ws.once('open', res);
    ws.once('error', rej);
  });
  if (!received.has(room)) received.set(room, new Set());
  ws.on('message', (data) => {
    const text = data.toString();
    if (!text.startsWith('s ')) return; // presence
    delivered++;
    received.get(room).add(text);
    const sentAt = Number(text.split(' ')[3]);
    if (latencies.length < 2_000_000) latencies.push(Date.now() - sentAt);
  });
  return { ws, room, i, n: 0 };
}

for (let i = 0; i < conns; i += 50) {
  const batch = [];
  for (let j = i; j < Math.min(conns, i + 50); j++) batch.push(open(j));
  sockets.push(...(await Promise.all(batch)));
}
const members = new Map();
for (const s of sockets) members.set(s.room, (members.get(s.room) ?? 0) + 1);
await sleep(1000); // presence settles
const idleKb = rssKb();

// Each socket sends on its own phase of the tick, so the load is spread out.
const tickMs = 1000 / rate;
let running = true;
let killed = false;
const started = Date.now();
const timer = setInterval(() => {
  if (!running) return;
  for (const s of sockets) {
    if (s.ws.readyState !== WebSocket.OPEN) continue;
    s.ws.send(`s ${s.i} ${s.n++} ${Date.now()}`);
    expected += members.get(s.room) - 1;
  }
}, tickMs);

const tenths = Array(10).fill(0); // highest resident memory in each tenth of the run
const sampler = setInterval(() => {
  const tenth = Math.min(9, Math.floor(((Date.now() - started) / (seconds * 1000)) * 10));
  if (!killed) tenths[tenth] = Math.max(tenths[tenth], rssKb());
}, 1000);
if (killAt !== undefined) {
  setTimeout(() => {
    killed = true;
    process.kill(relayPid, 'SIGKILL');
  }, killAt * 1000);
}
while (Date.now() - started < seconds * 1000 && !killed) await sleep(100);
running = false;
clearInterval(timer);
clearInterval(sampler);

if (killed) {
  await sleep(500);
  const byRoom = Object.fromEntries([...received].map(([room, set]) => [room, [...set]]));
  console.log(JSON.stringify({ killed: true, received: byRoom }));
  process.exit(0);
}

// Everything sent has arrived once deliveries stop growing.
for (let last = -1; delivered !== last; ) {
  last = delivered;
  await sleep(1000);
}
await sleep(6000); // the relay looks for unused memory to give back every 5 s
const rss = { idle: idleKb, start: tenths[1], middle: tenths[5], end: tenths[9], after: rssKb() };
const ratio = (a, b) => Number((a / b).toFixed(3));
latencies.sort((a, b) => a - b);
const pct = (p) => latencies[Math.min(latencies.length - 1, Math.floor((latencies.length * p) / 100))] ?? 0;
console.log(
  JSON.stringify({
    conns,
    rooms: roomCount,
    rate,
    seconds,
    rss_kb: rss,
    rss_by_tenth_kb: tenths,
    rss_middle_vs_start: ratio(rss.middle, rss.start),
    rss_end_vs_start: ratio(rss.end, rss.start),
    rss_flat: rss.middle <= rss.start * 1.1 && rss.end <= rss.start * 1.1,
    expected,
    delivered,
    missing: expected - delivered,
    p50_ms: pct(50),
    p99_ms: pct(99),
  }),
);
for (const s of sockets) s.ws.terminate();
process.exit(0);
