// Runs inside Chromium: the real room list and room page over a store with 10,000 stored
// messages, beside an empty room drawn the same way in the same page.
import { Profiler, type ProfilerOnRenderCallback } from "react";
import { createRoot } from "react-dom/client";
import { createHashRouter, RouterProvider } from "react-router";
import { ChatLayout } from "../../apps/desktop/src/components/ChatLayout";
import { DialogProvider } from "../../apps/desktop/src/components/dialogs/DialogProvider";
import { EmptyState } from "../../apps/desktop/src/components/EmptyState";
import { AuthProvider } from "../../apps/desktop/src/lib/auth/AuthProvider";
import { newRoom } from "../../apps/desktop/src/lib/conversation/roomSummary";
import { RoomSession } from "../../apps/desktop/src/lib/room/roomSession";
import { getStorage } from "../../apps/desktop/src/lib/storage";
import type { StoredEvent } from "../../apps/desktop/src/lib/storage/types";
import { RoomPage } from "../../apps/desktop/src/pages/RoomPage";
import "../../apps/desktop/src/styles/index.css";

/** Stored history of the big room. */
const HISTORY = 10_000;
const BIG = "bench-10k";
const EMPTY = "bench-empty";
/** Timed route changes per room; the median is reported. */
const RUNS = 5;
/** How long frames are sampled, idle and under the message stream. */
export const SAMPLE_MS = 5_000;

let reactMs = 0;
const onRender: ProfilerOnRenderCallback = (_id, _phase, actual) => {
  reactMs += actual;
};

const DAY = 86_400_000;

function event(i: number): Omit<StoredEvent, "seq"> {
  // Twenty days of history, runs of one sender, some long texts and a few attachments.
  const ts = Date.now() - 20 * DAY + Math.floor((i * 20 * DAY) / HISTORY);
  const sender = i % 7 < 3 ? "anon-bench1" : i % 7 < 5 ? "peer" : "usr_someone";
  const text = `m${i} ` + "这是一条用于测量的聊天消息 with some English words. ".repeat(1 + (i % 5));
  if (i % 200 === 0) {
    const attachment = { kind: "image" as const, name: `p${i}.png`, mime: "image/png", dataUrl: "data:image/png;base64,iVBORw0KGgo=", size: 8 };
    return { blockId: `b${i}`, serverSeq: null, roomId: BIG, ts, senderId: sender, senderKind: "human", type: "attachment", body: { content: `m${i} `, attachment }, sig: null };
  }
  return { blockId: `b${i}`, serverSeq: null, roomId: BIG, ts, senderId: sender, senderKind: "human", type: "text", body: { content: text, mentions: [] }, sig: null };
}

async function seed(): Promise<void> {
  const store = await getStorage();
  await store.upsertRoom(newRoom(BIG, "Big room"));
  await store.upsertRoom(newRoom(EMPTY, "Empty room"));
  // One transaction for the whole history keeps set-up short.
  await new Promise<void>((resolve, reject) => {
    const open = indexedDB.open("tessary");
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const tx = open.result.transaction("events", "readwrite");
      for (let i = 0; i < HISTORY; i++) tx.objectStore("events").add(event(i));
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

/** Resolves once the room's last message is on screen at the bottom of the list, then painted. */
async function drawn(lastText: string | null): Promise<void> {
  for (;;) {
    await frame();
    const list = document.querySelector<HTMLElement>(".message-list");
    if (!list) continue;
    if (lastText === null) {
      if (list.querySelector(".message-empty")) break;
      continue;
    }
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
    if (atEnd && list.textContent?.includes(lastText)) break;
  }
  await frame();
}

function median(v: number[]): number {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

async function openRoom(roomId: string, lastText: string | null) {
  await router.navigate("/rooms");
  await frame();
  await frame();
  reactMs = 0;
  const t0 = performance.now();
  await router.navigate(`/rooms/${roomId}`);
  await drawn(lastText);
  return { ms: performance.now() - t0, reactMs };
}

/** The room engine alone loading the same history: the part of a route change the view does not control. */
async function engineLoad(): Promise<number> {
  const session = new RoomSession({ roomId: BIG, deviceId: "anon-bench-engine" });
  const t0 = performance.now();
  await session.start();
  const ms = performance.now() - t0;
  if (session.getSnapshot().messages.length !== HISTORY) throw new Error("history not loaded");
  session.end();
  return ms;
}

async function routeCase() {
  const big: { ms: number; reactMs: number }[] = [];
  const empty: number[] = [];
  const engine: number[] = [];
  for (let run = 0; run <= RUNS; run++) {
    const b = await openRoom(BIG, `m${HISTORY - 1} `);
    const e = await openRoom(EMPTY, null);
    const g = await engineLoad();
    if (run === 0) continue; // warm-up
    big.push(b);
    empty.push(e.ms);
    engine.push(g);
  }
  const mid = median(big.map((b) => b.ms));
  return { bigMs: mid, bigReactMs: median(big.map((b) => b.reactMs)), emptyMs: median(empty), engineMs: median(engine) };
}

/** Frame intervals over `ms`, and the time spent in long tasks meanwhile. */
async function sampleFrames(ms: number) {
  const gaps: number[] = [];
  let longTaskMs = 0;
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTaskMs += e.duration;
  });
  observer.observe({ type: "longtask", buffered: false });
  reactMs = 0;
  const start = await frame();
  let last = start;
  while (last - start < ms) {
    const now = await frame();
    gaps.push(now - last);
    last = now;
  }
  observer.disconnect();
  const sorted = [...gaps].sort((a, b) => a - b);
  return {
    meanMs: gaps.reduce((a, b) => a + b, 0) / gaps.length,
    p95Ms: sorted[Math.floor(sorted.length * 0.95)]!,
    maxMs: sorted[sorted.length - 1]!,
    longTaskMs,
    reactMs,
  };
}

/** The newest relay message on screen: the list kept up if it is near the last one sent. */
function newestShown(): number {
  const texts = [...document.querySelectorAll(".message-list .bubble-body")].map((e) => e.textContent ?? "");
  return Math.max(-1, ...texts.map((t) => Number(/relay message (\d+)/.exec(t)?.[1] ?? -1)));
}

const ROOM_PREFS_KEY = "tessary.notify.room-prefs";

async function streamCase(startStream: () => Promise<number>) {
  await openRoom(BIG, `m${HISTORY - 1} `);
  // Wait for the relay socket so the composer is live, as a user would see it.
  while (!document.querySelector<HTMLTextAreaElement>(".composer textarea:not(:disabled)")) await frame();
  const idle = await sampleFrames(SAMPLE_MS);
  // Muted first: the view's own cost without an alert sound per message.
  localStorage.setItem(ROOM_PREFS_KEY, JSON.stringify({ [BIG]: "muted" }));
  const mutedFirst = await startStream();
  const muted = { ...(await sampleFrames(SAMPLE_MS)), firstSent: mutedFirst, lastShown: newestShown() };
  localStorage.removeItem(ROOM_PREFS_KEY);
  const allFirst = await startStream();
  const all = { ...(await sampleFrames(SAMPLE_MS)), firstSent: allFirst, lastShown: newestShown() };
  return { idle, muted, all };
}

declare global {
  interface Window {
    runBench: () => Promise<unknown>;
    /** Provided by the driver: starts the bench relay's message stream; gives its first number. */
    startStream: () => Promise<number>;
  }
}

window.runBench = async () => {
  await seed();
  createRoot(document.getElementById("root")!).render(
    <Profiler id="app" onRender={onRender}>
      <DialogProvider>
        <AuthProvider>
          <RouterProvider router={router} />
        </AuthProvider>
      </DialogProvider>
    </Profiler>,
  );
  const route = await routeCase();
  const stream = await streamCase(() => window.startStream());
  return { route, stream };
};
