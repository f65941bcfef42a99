/* global process, console, setTimeout */
// After soak.mjs --kill-at killed a relay and it was started again on the same
// data: every frame any socket received must be replayable, and the numbers go
// on without repeating. Prints one JSON line.
// Usage: node chaos.mjs --port P --received FILE (soak.mjs's output)
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const port = Number(args.port);
const { received } = JSON.parse(readFileSync(args.received, 'utf8'));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const seqOf = async (room) => (await (await fetch(`http://127.0.0.1:${port}/api/rooms/${room}/seq`)).json()).seq;

let receivedFrames = 0;
let missing = 0;
let numberGaps = 0;
let notContinued = 0;
for (const [room, frames] of Object.entries(received)) {
  receivedFrames += frames.length;
  const seq = await seqOf(room);
  const replayed = new Set();
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?room=${room}&device=chaos-check&since=0`);
  ws.on('message', (d) => {
    const t = d.toString();
    if (t.startsWith('s ')) replayed.add(t);
  });
  await new Promise((r) => ws.once('open', r));
  for (let i = 0; i < 600 && replayed.size < seq; i++) await sleep(50);
  missing += frames.filter((f) => !replayed.has(f)).length;
  // Numbers 1…seq each carry one distinct frame: none was handed out twice.
  if (replayed.size !== seq) numberGaps++;
  ws.send('s after-restart');
  let next = seq;
  for (let i = 0; i < 200 && next === seq; i++) {
    await sleep(25);
    next = await seqOf(room);
  }
  if (next !== seq + 1) notContinued++;
  ws.terminate();
}
console.log(JSON.stringify({ rooms: Object.keys(received).length, received: receivedFrames, missing, rooms_with_gaps: numberGaps, rooms_not_continued: notContinued }));
process.exit(missing || numberGaps || notContinued ? 1 : 0);
