// Runs inside Chromium: the room engine beside the plain work it is built on, measured in
// the same page so that the ratios hold whatever the machine's speed.
import { getStorage } from "../../apps/desktop/src/lib/storage";
import { RoomSession } from "../../apps/desktop/src/lib/room/roomSession";
import { compactOutput } from "../../apps/desktop/src/lib/room/runArchive";
import type { StoredEvent } from "../../apps/desktop/src/lib/storage/types";

/** History size of the room-opening case. */
const HISTORY_EVENTS = 10_000;
/**
 * Timed repetitions. Engine and baseline run in adjacent pairs and the median of the pair
 * ratios is reported, so load from other programs on a shared machine hits both sides alike.
 */
const RUNS = 15;
/** Bytes of terminal output per frame: a typical read from a pseudo-terminal. */
const CHUNK_BYTES = 4096;
/** Output pushed through per throughput run. */
const OUTPUT_BYTES = 32 * 1024 * 1024;

const ROOM = "bench-room";

function pairRatio(numerators: number[], denominators: number[]): number {
  return median(numerators.map((n, i) => n / denominators[i]!));
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

async function timed(fn: () => Promise<void> | void): Promise<number> {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}

function historyEvent(i: number): StoredEvent {
  const attachment = i % 50 === 0;
  return {
    seq: 0,
    blockId: `bench_${i}`,
    serverSeq: null,
    roomId: ROOM,
    ts: 1_700_000_000_000 + i * 1000,
    senderId: i % 3 === 0 ? "anon-bench1" : "peer",
    senderKind: "human",
    type: attachment ? "attachment" : "text",
    body: attachment
      ? {
          content: "",
          attachment: { kind: "image", name: `p${i}.png`, mime: "image/png", dataUrl: "data:image/png;base64,AAAA", size: 3 },
        }
      : { content: `message ${i}: 这是一条用于测量的聊天消息 with some English words, @coder 帮我看看`, mentions: [] },
    sig: null,
  };
}

async function seedHistory(): Promise<void> {
  // The store creates the database; the events go in with one transaction to keep set-up short.
  await getStorage();
  await new Promise<void>((resolve, reject) => {
    const open = indexedDB.open("tessary");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction("events", "readwrite");
      for (let i = 0; i < HISTORY_EVENTS; i++) {
        const { seq: _seq, ...record } = historyEvent(i);
        tx.objectStore("events").add(record);
      }
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}

function rawRead(): Promise<number> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open("tessary");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      const t0 = performance.now();
      const req = db
        .transaction("events", "readonly")
        .objectStore("events")
        .index("by_room_seq")
        .getAll(IDBKeyRange.bound([ROOM, 0], [ROOM, Number.MAX_SAFE_INTEGER]));
      req.onsuccess = () => {
        const ms = performance.now() - t0;
        if (req.result.length !== HISTORY_EVENTS) reject(new Error(`read ${req.result.length} events`));
        db.close();
        resolve(ms);
      };
      req.onerror = () => reject(req.error);
    };
  });
}

async function openRoomCase() {
  await seedHistory();
  const engine: number[] = [];
  const raw: number[] = [];
  for (let run = 0; run <= RUNS; run++) {
    const session = new RoomSession({ roomId: ROOM, deviceId: "anon-bench1" });
    const ms = await timed(() => session.start());
    if (session.getSnapshot().messages.length !== HISTORY_EVENTS) throw new Error("history not loaded");
    session.end();
    const baseline = await rawRead();
    // The first round warms caches and compiles; it is not counted.
    if (run === 0) continue;
    engine.push(ms);
    raw.push(baseline);
  }
  return { engineMs: median(engine), rawMs: median(raw), ratio: pairRatio(engine, raw) };
}

function outputFrames(): { frames: string[]; payloads: string[]; bytes: number } {
  // Terminal-like text: ASCII with colour sequences and CJK, so chunk ends split characters.
  const line = "\x1b[32m✓\x1b[0m compiling crate 模块 tessary::room … ok\r\n";
  const lineBytes = new TextEncoder().encode(line).length;
  const all = new TextEncoder().encode(line.repeat(Math.ceil(OUTPUT_BYTES / lineBytes))).subarray(0, OUTPUT_BYTES);
  const frames: string[] = [];
  const payloads: string[] = [];
  for (let at = 0; at < all.length; at += CHUNK_BYTES) {
    const piece = all.subarray(at, at + CHUNK_BYTES);
    let binary = "";
    for (let i = 0; i < piece.length; i++) binary += String.fromCharCode(piece[i]!);
    const data = btoa(binary);
    payloads.push(data);
    frames.push(JSON.stringify({ kind: "agent-output", adapter_id: "coder", invocation_id: `inv-${frames.length}`, data_b64: data }));
  }
  return { frames, payloads, bytes: all.length };
}

type FromBase64 = (text: string) => Uint8Array;
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64?.bind(Uint8Array);

/** The platform's plain base64 decoding: the native decoder, else atob. */
function plainBytes(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function plainDecode(payloads: string[]): number {
  const decoder = new TextDecoder("utf-8", { fatal: false });
  let chars = 0;
  for (const p of payloads) chars += decoder.decode(plainBytes(p), { stream: true }).length;
  return chars;
}

/** The same, keeping the decoded text as one growing string, as any aggregation must. */
function plainDecodeKept(payloads: string[]): string {
  const decoder = new TextDecoder("utf-8", { fatal: false });
  let text = "";
  for (const p of payloads) text += decoder.decode(plainBytes(p), { stream: true });
  return text;
}

async function outputCase() {
  const { frames, payloads, bytes } = outputFrames();
  // One invocation for the whole stream, as a long agent run produces.
  const oneInvocation = frames.map((f) => f.replace(/"invocation_id":"inv-\d+"/, '"invocation_id":"inv-1"'));
  const engine: number[] = [];
  const plain: number[] = [];
  const kept: number[] = [];
  for (let run = 0; run <= RUNS; run++) {
    const session = new RoomSession({ roomId: "bench-output", deviceId: "anon-bench1" });
    const ms = await timed(() => {
      for (const frame of oneInvocation) session.handleIncoming(frame);
    });
    session.handleIncoming(JSON.stringify({ kind: "agent-output-eof", adapter_id: "coder", invocation_id: "inv-1" }));
    if (session.getSnapshot().messages.length !== 1) throw new Error("output was not aggregated");
    session.end();
    const base = await timed(() => {
      plainDecode(payloads);
    });
    let keptText = "";
    const keptMs = await timed(() => {
      keptText = plainDecodeKept(payloads);
    });
    // The room keeps a run's recent output only: its last lines must be those of the whole text.
    if (compactOutput(session.getSnapshot().messages[0]!.text).text !== compactOutput(keptText).text) throw new Error("decoded texts differ");
    if (run === 0) continue;
    engine.push(ms);
    plain.push(base);
    kept.push(keptMs);
  }
  const mb = bytes / (1024 * 1024);
  return {
    engineMBs: mb / (median(engine) / 1000),
    plainMBs: mb / (median(plain) / 1000),
    keptMBs: mb / (median(kept) / 1000),
    ratio: pairRatio(engine, plain),
    keptRatio: pairRatio(engine, kept),
    nativeBase64: nativeFromBase64 !== undefined,
  };
}

async function runBench() {
  return { open: await openRoomCase(), output: await outputCase() };
}

(globalThis as { runBench?: typeof runBench }).runBench = runBench;
