// Runs inside Chromium: agent output streamed by a real relay through the room engine, the
// message list and the terminal block, beside the terminal widget's own write rate for the
// same text, in the same page, so the ratio holds whatever the machine's speed.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { RoomSession } from "../../apps/desktop/src/lib/room/roomSession";
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { MessageList } from "../../apps/desktop/src/components/messages/MessageList";
import { loadXterm } from "../../apps/desktop/src/components/terminal/loadXterm";
import { createTerminalWidget } from "../../apps/desktop/src/components/terminal/terminalWidget";
import { toBubbleMessage } from "../../apps/desktop/src/lib/conversation/roomItems";
import { useRoom } from "../../apps/desktop/src/lib/useRoom";
import "../../apps/desktop/src/styles/index.css";

declare global {
  interface Window {
    /** Provided by the runner: has the scripted agent serialise its messages for a run ahead of time. */
    prepareOutput(room: string, invocation: string): Promise<void>;
    /** Provided by the runner: makes the scripted agent stream the prepared first line or the rest into a room. */
    streamOutput(room: string, invocation: string, part: "head" | "body"): Promise<void>;
    /** Provided by the runner: the text the agent streams, decoded; `bytes` counts the timed part. */
    outputText(): Promise<Output>;
    /** Provided by the runner: the `agent-output` frames as the relay delivers them. */
    outputFrames(invocation: string): Promise<{ head: string; body: string[] }>;
    runBench(rooms: string[]): Promise<unknown>;
  }
}

interface Output {
  /** The first line: it creates the block, and the timed run starts once it is drawn. */
  head: string;
  chunks: string[];
  bytes: number;
  startMarker: string;
  marker: string;
}

const DEVICE = "bench-viewer";
/** Status of the relay-fed room, for the run to wait for its connection. */
let roomStatus = "closed";

function Room({ roomId }: { roomId: string }) {
  const room = useRoom(roomId, DEVICE, null);
  const items = useMemo(() => room.messages.map(toBubbleMessage), [room.messages]);
  useEffect(() => {
    roomStatus = room.status;
  }, [room.status]);
  return (
    <div style={{ height: 700, width: 1000, display: "flex", flexDirection: "column" }}>
      <MessageList messages={items} sendRaw={room.sendRaw} subscribeAgentOutput={room.subscribeAgentOutput} />
    </div>
  );
}

/** The same view over a session the bench feeds directly, without the relay. */
function EngineRoom({ session }: { session: RoomSession }) {
  const snapshot = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const items = useMemo(() => snapshot.messages.map(toBubbleMessage), [snapshot.messages]);
  return (
    <div style={{ height: 700, width: 1000, display: "flex", flexDirection: "column" }}>
      <MessageList messages={items} sendRaw={session.sendRaw} subscribeAgentOutput={session.subscribeAgentOutput} />
    </div>
  );
}

/** Delivers each frame as its own task, as socket messages arrive. */
function deliver(frames: string[], handle: (text: string) => void): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    let at = 0;
    channel.port1.onmessage = () => {
      handle(frames[at++]!);
      if (at < frames.length) channel.port2.postMessage(null);
      else resolve();
    };
    channel.port2.postMessage(null);
  });
}

async function engineRun(room: string, { startMarker, marker }: Output): Promise<{ ms: number; longestFrameMs: number }> {
  root?.unmount();
  root = createRoot(document.getElementById("root")!);
  const session = new RoomSession({ roomId: room, deviceId: DEVICE });
  await session.start();
  const frames = await window.outputFrames(`inv_${room}`);
  flushSync(() => root!.render(<EngineRoom session={session} />));
  const block = () => document.querySelector(`[data-invocation="inv_${room}"]`);
  session.handleIncoming(frames.head);
  await drawn(block, startMarker);
  const result = await withFrames(async () => {
    await deliver(frames.body, (t) => session.handleIncoming(t));
    await drawn(block, marker);
  });
  root.unmount();
  root = null;
  session.end();
  return result;
}

/** Frame gaps while `work` runs: the page's responsiveness. */
async function withFrames(work: () => Promise<void>): Promise<{ ms: number; longestFrameMs: number }> {
  let last = performance.now();
  let longest = 0;
  let running = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const t0 = performance.now();
  await work();
  const ms = performance.now() - t0;
  running = false;
  return { ms, longestFrameMs: longest };
}

/** Resolves once the marker line is drawn inside `scope`. */
function drawn(scope: () => Element | null, marker: string): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      const rows = scope()?.querySelector(".xterm-rows");
      if (rows?.textContent?.includes(marker)) resolve();
      else requestAnimationFrame(check);
    };
    check();
  });
}

async function untilOpen(): Promise<void> {
  while (roomStatus !== "open") await new Promise((r) => setTimeout(r, 20));
}

async function rawRun({ head, chunks, startMarker, marker }: Output): Promise<{ ms: number; longestFrameMs: number }> {
  const host = document.getElementById("raw")!;
  host.style.cssText = "width: 900px; height: 330px";
  const modules = await loadXterm();
  const widget = createTerminalWidget(host, modules, { onData() {}, onResize() {}, onCursor() {} });
  widget.term.resize(100, 20);
  widget.term.write(head);
  await drawn(() => host, startMarker);
  // The widget's own rate: every chunk handed straight to its write.
  const result = await withFrames(async () => {
    for (const c of chunks) widget.term.write(c);
    await drawn(() => host, marker);
  });
  widget.dispose();
  return result;
}

let root: Root | null = null;

async function blockRun(room: string, { startMarker, marker }: Output): Promise<{ ms: number; longestFrameMs: number }> {
  root?.unmount();
  root = createRoot(document.getElementById("root")!);
  roomStatus = "closed";
  flushSync(() => root!.render(<Room roomId={room} />));
  await untilOpen();
  await window.prepareOutput(room, `inv_${room}`);
  const block = () => document.querySelector(`[data-invocation="inv_${room}"]`);
  await window.streamOutput(room, `inv_${room}`, "head");
  await drawn(block, startMarker);
  return withFrames(async () => {
    await window.streamOutput(room, `inv_${room}`, "body");
    await drawn(block, marker);
  });
}

/** The relay alone: the same frames received by a bare socket in the room. */
async function relayRun(room: string, frames: number): Promise<{ ms: number; longestFrameMs: number }> {
  const url = new URL(new URLSearchParams(location.search).get("relay")!);
  url.searchParams.set("room", room);
  url.searchParams.set("device", "bench-socket");
  const ws = new WebSocket(url);
  await new Promise((r) => (ws.onopen = r));
  await window.prepareOutput(room, `inv_relay_${room}`);
  // Resolves once `count` agent frames have arrived in all.
  let seen = 0;
  let wanted = 1;
  let reached: () => void = () => {};
  const arrived = (count: number) =>
    new Promise<void>((resolve) => {
      wanted = count;
      reached = resolve;
    });
  ws.onmessage = (e) => {
    if (typeof e.data === "string" && e.data.includes('"agent-output"') && ++seen === wanted) reached();
  };
  const head = arrived(1);
  await window.streamOutput(room, `inv_relay_${room}`, "head");
  await head;
  const result = await withFrames(async () => {
    const all = arrived(1 + frames);
    await window.streamOutput(room, `inv_relay_${room}`, "body");
    await all;
  });
  ws.close();
  return result;
}

window.runBench = async (rooms: string[]) => {
  const output = await window.outputText();
  type Run = { ms: number; longestFrameMs: number };
  const pairs: { raw: Run; block: Run; relay: Run; engine: Run }[] = [];
  for (const room of rooms) {
    // Adjacent runs share the machine's load: widget and client side by side, then the
    // relay path and the bare socket.
    const raw = await rawRun(output);
    const engine = await engineRun(`${room}-engine`, output);
    const block = await blockRun(room, output);
    const relay = await relayRun(`${room}-socket`, output.chunks.length);
    pairs.push({ raw, block, relay, engine });
  }
  return { bytes: output.bytes, pairs };
};
