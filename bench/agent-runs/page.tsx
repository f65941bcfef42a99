// Runs inside Chromium: the real room list and room page over a store holding a room with
// 5,000 chat messages and 300 finished agent runs, and the same room with the chat messages
// alone. Each is opened and scrolled from its end to its top; the driver reads the JS heap.
import { createRoot } from "react-dom/client";
import { createHashRouter, RouterProvider } from "react-router";
import { ChatLayout } from "../../apps/desktop/src/components/ChatLayout";
import { DialogProvider } from "../../apps/desktop/src/components/dialogs/DialogProvider";
import { EmptyState } from "../../apps/desktop/src/components/EmptyState";
import { AuthProvider } from "../../apps/desktop/src/lib/auth/AuthProvider";
import { newRoom } from "../../apps/desktop/src/lib/conversation/roomSummary";
import { RoomSession } from "../../apps/desktop/src/lib/room/roomSession";
import { runEvent } from "../../apps/desktop/src/lib/room/runArchive";
import { getStorage } from "../../apps/desktop/src/lib/storage";
import { STORE_EVENTS, STORE_RUN_OUTPUT } from "../../apps/desktop/src/lib/storage/idbStorage";
import type { StoredEvent } from "../../apps/desktop/src/lib/storage/types";
import { RoomPage } from "../../apps/desktop/src/pages/RoomPage";
import "../../apps/desktop/src/styles/index.css";

const MESSAGES = 5_000;
const RUNS = 300;
/** Output of each run, in UTF-8 bytes, before the store keeps its last lines. */
const RUN_OUTPUT_BYTES = 200 * 1024;
const WITH_RUNS = "bench-runs";
const CHAT_ONLY = "bench-chat";
/** Timed rounds per room after one warm-up; medians are reported. */
const ROUNDS = 3;
const DAY = 86_400_000;
const START = Date.now() - 10 * DAY;

/** Coloured test-runner output, different for every run. */
function runOutput(run: number): string {
  const lines: string[] = [`\x1b[1m\x1b[36m$ npm test -- --shard ${run}\x1b[0m\r\n`];
  let bytes = 0;
  for (let k = 0; bytes < RUN_OUTPUT_BYTES; k++) {
    const line =
      k % 50 === 49
        ? `\x1b[31m ✗ \x1b[0msrc/module${run}/case${k}.test.ts \x1b[2m> expected \x1b[32m${k}\x1b[39m got \x1b[31m${k + 1}\x1b[0m\r\n`
        : `\x1b[32m ✓ \x1b[0m\x1b[2msrc/module${run}/\x1b[22mcase${k}.test.ts \x1b[33m(${(k * 37) % 900} ms)\x1b[0m\r\n`;
    lines.push(line);
    bytes += new TextEncoder().encode(line).length;
  }
  return lines.join("");
}

function chatEvent(roomId: string, i: number, ts: number): Omit<StoredEvent, "seq"> {
  const sender = i % 7 < 3 ? "anon-bench1" : i % 7 < 5 ? "peer" : "usr_someone";
  const text = `m${i} ` + "这是一条用于测量的聊天消息 with some English words. ".repeat(1 + (i % 5));
  return { blockId: `${roomId}-b${i}`, serverSeq: null, roomId, ts, senderId: sender, senderKind: "human", type: "text", body: { content: text, mentions: [] }, sig: null };
}

/** Both rooms in the store: the same chat messages, one of them with a run after every few. */
async function seed(): Promise<void> {
  const store = await getStorage();
  await store.upsertRoom(newRoom(WITH_RUNS, "Runs room"));
  await store.upsertRoom(newRoom(CHAT_ONLY, "Chat room"));
  const events: Omit<StoredEvent, "seq">[] = [];
  // Runs spread evenly, the first and last among the chat messages, which end the room.
  let run = 0;
  for (let i = 0; i < MESSAGES; i++) {
    const ts = START + Math.floor((i * 9 * DAY) / MESSAGES);
    if (run < RUNS && i >= Math.floor(((run + 0.5) * MESSAGES) / RUNS)) {
      const entry = { id: "", device: "coder", text: runOutput(run), receivedAt: ts - 1, isAgent: true, invocationId: `inv${run}`, isComplete: true, eofReason: "done" };
      const { seq: _, ...stored } = runEvent(WITH_RUNS, entry);
      events.push(stored);
      run++;
    }
    events.push(chatEvent(CHAT_ONLY, i, ts), chatEvent(WITH_RUNS, i, ts));
  }
  // One transaction for everything keeps set-up short. It writes what the store's own writes
  // would: a run's output apart from its event.
  await new Promise<void>((resolve, reject) => {
    const open = indexedDB.open("tessary");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readwrite");
      for (const e of events) {
        if (e.type !== "run") {
          tx.objectStore(STORE_EVENTS).add(e);
          continue;
        }
        tx.objectStore(STORE_RUN_OUTPUT).put({ blockId: e.blockId, content: e.body.content });
        tx.objectStore(STORE_EVENTS).add({ ...e, body: { ...e.body, content: "" } });
      }
      tx.oncomplete = () => {
        open.result.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}

const router = createHashRouter([
  {
    path: "/rooms",
    element: <ChatLayout />,
    children: [
      { index: true, element: <EmptyState /> },
      { path: ":roomId", element: <RoomPage /> },
    ],
  },
]);

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
const list = () => document.querySelector<HTMLElement>(".message-list");
const widgets = () => document.querySelectorAll(".term-host .xterm").length;

/** Resolves once the room's last message is on screen at the bottom of the list, then painted. */
async function drawn(lastText: string): Promise<void> {
  for (;;) {
    await frame();
    const el = list();
    if (!el) continue;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
    if (atEnd && el.textContent?.includes(lastText)) break;
  }
  await frame();
}

/** Screens scrolled at reading pace before the rest of the way is flung. */
const PACED_SCREENS = 30;

/** Whether every terminal in the page shows its output. */
const terminalsDrawn = () => [...document.querySelectorAll(".term-host")].every((h) => (h.querySelector(".xterm-rows")?.textContent ?? "").trim() !== "");

/** Frames until every terminal in the page shows its output (at most two seconds); the time taken. */
async function untilDrawn(): Promise<number> {
  const t0 = performance.now();
  while (!terminalsDrawn() && performance.now() - t0 < 2000) await frame();
  return performance.now() - t0;
}

/**
 * Up from the end a screen at a time, waiting at each until its terminals are drawn, as
 * someone reading would; the median time per screen and the most widgets alive.
 */
async function readUp() {
  const el = list()!;
  const times: number[] = [];
  let most = 0;
  for (let i = 0; i < PACED_SCREENS; i++) {
    const t0 = performance.now();
    el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);
    await frame();
    await untilDrawn();
    times.push(performance.now() - t0);
    most = Math.max(most, widgets());
  }
  return { screenMs: median(times), mostWidgets: most };
}

/** Scrolls a screen at a time, one step per frame, to the top; then waits for its terminals. */
async function scrollToTop() {
  const el = list()!;
  let steps = 0;
  let most = 0;
  let sum = 0;
  const t0 = performance.now();
  for (let still = 0; still < 2; ) {
    el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);
    await frame();
    const n = widgets();
    most = Math.max(most, n);
    sum += n;
    steps++;
    still = el.scrollTop === 0 ? still + 1 : 0;
  }
  const ms = performance.now() - t0;
  return { ms, steps, mostWidgets: most, meanWidgets: sum / steps, settleMs: await untilDrawn() };
}

function median(v: number[]): number {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

interface Round {
  engineMs: number;
  readScreenMs: number;
  readMostWidgets: number;
  settleMs: number;
  openMs: number;
  scrollMs: number;
  steps: number;
  mostWidgets: number;
  meanWidgets: number;
  heapBefore: number;
  heapOpen: number;
  heapAfter: number;
}

/** The room engine alone loading the room from the store: the part of opening the view does not control. */
async function engineLoad(roomId: string): Promise<number> {
  const session = new RoomSession({ roomId, deviceId: "anon-bench-engine" });
  const t0 = performance.now();
  await session.start();
  const ms = performance.now() - t0;
  session.end();
  return ms;
}

async function round(roomId: string): Promise<Round> {
  const engineMs = await engineLoad(roomId);
  await router.navigate("/rooms");
  await frame();
  await frame();
  const heapBefore = await window.heapUsed();
  const t0 = performance.now();
  await router.navigate(`/rooms/${roomId}`);
  await drawn(`m${MESSAGES - 1} `);
  const openMs = performance.now() - t0;
  const heapOpen = await window.heapUsed();
  const read = await readUp();
  const scroll = await scrollToTop();
  const heapAfter = await window.heapUsed();
  return { engineMs, readScreenMs: read.screenMs, readMostWidgets: read.mostWidgets, settleMs: scroll.settleMs, openMs, scrollMs: scroll.ms, steps: scroll.steps, mostWidgets: scroll.mostWidgets, meanWidgets: scroll.meanWidgets, heapBefore, heapOpen, heapAfter };
}

function summary(rounds: Round[]) {
  const m = (k: keyof Round) => median(rounds.map((r) => r[k]));
  return {
    engineMs: m("engineMs"),
    readScreenMs: m("readScreenMs"),
    readMostWidgets: Math.max(...rounds.map((r) => r.readMostWidgets)),
    settleMs: m("settleMs"),
    openMs: m("openMs"),
    scrollMs: m("scrollMs"),
    steps: m("steps"),
    mostWidgets: Math.max(...rounds.map((r) => r.mostWidgets)),
    meanWidgets: m("meanWidgets"),
    heapBefore: m("heapBefore"),
    heapOpen: m("heapOpen"),
    heapAfter: m("heapAfter"),
  };
}

declare global {
  interface Window {
    runBench: () => Promise<unknown>;
    /** Provided by the driver: the page's JS heap in bytes after a full garbage collection. */
    heapUsed: () => Promise<number>;
  }
}

window.runBench = async () => {
  await seed();
  createRoot(document.getElementById("root")!).render(
    <DialogProvider>
      <AuthProvider>
        <RouterProvider router={router} />
      </AuthProvider>
    </DialogProvider>,
  );
  const runs: Round[] = [];
  const chat: Round[] = [];
  // Alternating, so both rooms meet the same state of the machine.
  for (let i = 0; i <= ROUNDS; i++) {
    const r = await round(WITH_RUNS);
    const c = await round(CHAT_ONLY);
    if (i === 0) continue; // warm-up
    runs.push(r);
    chat.push(c);
  }
  return { runs: summary(runs), chat: summary(chat) };
};
