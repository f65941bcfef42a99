// Runs inside Chromium: the client's message search over 50,000 stored messages in 20 rooms,
// beside a plain IndexedDB cursor over the same records in the same page.
import { newRoom } from "../../apps/desktop/src/lib/conversation/roomSummary";
import { scanMessages } from "../../apps/desktop/src/lib/search/messageSearch";
import { getStorage } from "../../apps/desktop/src/lib/storage";
import type { StoredEvent } from "../../apps/desktop/src/lib/storage/types";

const MESSAGES = 50_000;
const ROOMS = 20;
/** Timed runs per figure; the median is reported. */
const RUNS = 5;
/** One message in this many holds the rare word, spread over the whole history. */
const RARE_EVERY = 1_000;
const RARE = "kumquat";
const ABSENT = "zzq-nowhere";

const room = (i: number) => `room-${i % ROOMS}`;

function event(i: number): Omit<StoredEvent, "seq"> {
  const ts = Date.now() - (MESSAGES - i) * 60_000;
  const words = i % RARE_EVERY === 321 ? ` ${RARE.toUpperCase()} ` : " ";
  const text = `m${i}${words}这是一条用于测量的聊天消息 with some English words. `.repeat(1 + (i % 4));
  const sender = i % 3 === 0 ? "usr_me" : "peer";
  if (i % 250 === 0) {
    const attachment = { kind: "image" as const, name: `p${i}.png`, mime: "image/png", dataUrl: "data:image/png;base64,iVBORw0KGgo=", size: 8 };
    return { blockId: `b${i}`, serverSeq: null, roomId: room(i), ts, senderId: sender, senderKind: "human", type: "attachment", body: { content: "", attachment }, sig: null };
  }
  return { blockId: `b${i}`, serverSeq: null, roomId: room(i), ts, senderId: sender, senderKind: "human", type: "text", body: { content: text, mentions: [] }, sig: null };
}

function openRaw(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open("tessary");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => resolve(open.result);
  });
}

async function seed(): Promise<void> {
  const store = await getStorage();
  for (let r = 0; r < ROOMS; r++) await store.upsertRoom(newRoom(room(r), `Room ${r}`));
  const db = await openRaw();
  await new Promise<void>((resolve, reject) => {
    const tx = db.transaction("events", "readwrite");
    for (let i = 0; i < MESSAGES; i++) tx.objectStore("events").add(event(i));
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  });
  db.close();
}

interface Timing {
  firstMs: number | null;
  fullMs: number;
  hits: number;
}

async function client(query: string, roomId?: string): Promise<Timing> {
  const store = await getStorage();
  const start = performance.now();
  let firstMs: number | null = null;
  let hits = 0;
  await scanMessages(store, query, {
    ...(roomId ? { roomId } : {}),
    maxHits: Infinity,
    onHits: (h) => {
      firstMs ??= performance.now() - start;
      hits += h.length;
    },
  });
  return { firstMs, fullMs: performance.now() - start, hits };
}

/** The plain way: one cursor step per record over the events, the same comparison per record. */
async function rawCursor(db: IDBDatabase, query: string, roomId?: string): Promise<Timing> {
  const needle = query.toLowerCase();
  const start = performance.now();
  let firstMs: number | null = null;
  let hits = 0;
  await new Promise<void>((resolve, reject) => {
    const tx = db.transaction("events", "readonly");
    const source = roomId ? tx.objectStore("events").index("by_room_seq") : tx.objectStore("events");
    const range = roomId ? IDBKeyRange.bound([roomId, 0], [roomId, Number.MAX_SAFE_INTEGER]) : null;
    const req = source.openCursor(range, "prev");
    req.onsuccess = () => {
      const cursor = req.result;
      if (!cursor) return;
      const e = cursor.value as StoredEvent;
      const body = e.body as { content?: unknown; attachment?: { name: string } };
      const text = e.type === "text" ? String(body.content) : (body.attachment?.name ?? "");
      if (text.toLowerCase().includes(needle)) {
        hits += 1;
        firstMs ??= performance.now() - start;
      }
      cursor.continue();
    };
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  });
  return { firstMs, fullMs: performance.now() - start, hits };
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

async function measure(run: () => Promise<Timing>): Promise<{ firstMs: number | null; fullMs: number; hits: number }> {
  const runs: Timing[] = [];
  for (let i = 0; i < RUNS; i++) runs.push(await run());
  const firsts = runs.map((r) => r.firstMs).filter((x): x is number => x !== null);
  return { firstMs: firsts.length ? median(firsts) : null, fullMs: median(runs.map((r) => r.fullMs)), hits: runs[0]!.hits };
}

declare global {
  interface Window {
    runBench: () => Promise<unknown>;
  }
}

window.runBench = async () => {
  await seed();
  const db = await openRaw();
  const cases = [
    { label: `all rooms, rare word (1 in ${RARE_EVERY})`, query: RARE },
    { label: "all rooms, no match", query: ABSENT },
    { label: "all rooms, common word (hits capped in the UI, uncapped here)", query: "english" },
    { label: "one room, rare word", query: RARE, roomId: room(321) },
  ];
  const out = [];
  for (const c of cases) {
    const mine = await measure(() => client(c.query, c.roomId));
    const raw = await measure(() => rawCursor(db, c.query, c.roomId));
    out.push({ label: c.label, client: mine, raw });
  }
  db.close();
  return { messages: MESSAGES, rooms: ROOMS, cases: out };
};
