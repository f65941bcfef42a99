import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openDirectSocket, type SocketHandlers } from "./browserSocket";
import { SocketWorkerLink, type WorkerPort } from "./socketWorkerLink";
import type { WorkerBatch } from "./socketWorkerMessages";
import { createSocketServer, MAX_BATCH_CHARS } from "./socketWorkerServer";
import { FakeWebSocket, installFakeWebSocket } from "./testing/fakeWebSocket";

/** The page's link and the worker's server joined by a channel whose batches the test delivers. */
function wire() {
  const batches: WorkerBatch[] = [];
  const handle = createSocketServer((b) => batches.push(b), openDirectSocket);
  const port: WorkerPort & { terminated: boolean } = {
    postMessage: (command) => handle(command),
    onmessage: null,
    onerror: null,
    onmessageerror: null,
    terminated: false,
    terminate() {
      this.terminated = true;
    },
  };
  const link = new SocketWorkerLink(port);
  /** One task of the page: the oldest batch. */
  const deliver = () => port.onmessage!({ data: batches.shift()! } as MessageEvent<WorkerBatch>);
  return { link, port, batches, deliver };
}

function recorder() {
  const seen: string[] = [];
  const handlers: SocketHandlers = {
    onOpen: (protocol) => seen.push(protocol ? `open ${protocol}` : "open"),
    onMessage: (t) => seen.push(`msg ${t}`),
    onClose: (unsent) => seen.push(unsent.length > 0 ? `close unsent ${unsent.join(",")}` : "close"),
  };
  return { seen, handlers };
}

const browserWebSocket = globalThis.WebSocket;
// The worker's sockets, and the page's once the worker is out of use.
beforeEach(() => installFakeWebSocket());
afterEach(() => {
  vi.restoreAllMocks();
  globalThis.WebSocket = browserWebSocket;
});

describe("socket worker", () => {
  it("sends a lone frame at once and gathers the frames that come while the page is busy", () => {
    const { link, batches, deliver } = wire();
    const { seen, handlers } = recorder();
    const socket = link.open("ws://relay.test/ws", ["tessary.v1"], handlers);
    const ws = FakeWebSocket.last();
    expect(ws.url).toBe("ws://relay.test/ws");
    expect(ws.protocols).toEqual(["tessary.v1"]);

    ws.serverOpen();
    deliver();
    expect(socket.isOpen()).toBe(true);
    ws.serverMessage("a");
    expect(batches.map((b) => b.events.length)).toEqual([1]);
    // The page has not taken "a" yet: what follows waits and travels together.
    ws.serverMessage("b");
    ws.serverMessage(new ArrayBuffer(2));
    ws.serverMessage("c");
    expect(batches).toHaveLength(1);
    deliver();
    expect(batches.map((b) => b.events.length)).toEqual([2]);
    deliver();
    expect(seen).toEqual(["open", "msg a", "msg b", "msg c"]);
    expect(batches).toHaveLength(0);

    ws.serverMessage("d");
    deliver();
    expect(seen.at(-1)).toBe("msg d");
  });

  it("ends a batch with the frame that crosses its size bound", () => {
    const { link, batches, deliver } = wire();
    const { seen, handlers } = recorder();
    link.open("ws://relay.test/ws", [], handlers);
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    const quarter = "q".repeat(MAX_BATCH_CHARS / 4);
    const huge = "h".repeat(MAX_BATCH_CHARS * 2);
    for (const text of [quarter, quarter, quarter, quarter, quarter, huge, "tail"]) ws.serverMessage(text);
    const sizes: number[] = [];
    while (batches.length > 0) {
      sizes.push(batches[0]!.events.length);
      deliver();
    }
    // The open goes alone; then four quarters fill a batch; the fifth is joined by the huge frame.
    expect(sizes).toEqual([1, 4, 2, 1]);
    expect(seen).toHaveLength(8);
    expect(seen.at(-1)).toBe("msg tail");
  });

  it("keeps each socket's order and passes sends only to an open socket", () => {
    const { link, deliver, batches } = wire();
    const one = recorder();
    const two = recorder();
    const first = link.open("ws://relay.test/a", [], one.handlers);
    link.open("ws://relay.test/b", [], two.handlers);
    const [wsA, wsB] = FakeWebSocket.instances;
    first.send("too early");
    expect(wsA!.sent).toEqual([]);
    wsA!.serverOpen();
    wsB!.serverOpen();
    wsB!.serverMessage("b1");
    wsA!.serverMessage("a1");
    wsB!.serverDrop();
    while (batches.length > 0) deliver();
    expect(one.seen).toEqual(["open", "msg a1"]);
    expect(two.seen).toEqual(["open", "msg b1", "close"]);
    first.send("hello");
    expect(wsA!.sent).toEqual(["hello"]);
  });

  it("hands back sends that reach the worker after its socket ended", () => {
    const { link, deliver, batches } = wire();
    const { seen, handlers } = recorder();
    const socket = link.open("ws://relay.test/ws", [], handlers);
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    // The relay drops the socket while the page has not yet taken the open.
    ws.serverDrop();
    deliver();
    expect(socket.isOpen()).toBe(true);
    socket.send("one");
    socket.send("two");
    deliver();
    // The end is known: the page no longer counts the socket open.
    expect(socket.isOpen()).toBe(false);
    while (batches.length > 0) deliver();
    expect(seen).toEqual(["open", "close unsent one,two"]);
    expect(ws.sent).toEqual([]);
  });

  it("drops what a socket closed by the page still had waiting", () => {
    const { link, deliver, batches } = wire();
    const { seen, handlers } = recorder();
    const socket = link.open("ws://relay.test/ws", [], handlers);
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    ws.serverMessage("gathered");
    socket.close();
    expect(ws.readyState).toBe(FakeWebSocket.CLOSED);
    expect(socket.isOpen()).toBe(false);
    while (batches.length > 0) deliver();
    expect(seen).toEqual([]);
  });

  it("reports an address the worker's browser refuses as a closed socket", () => {
    const { link, deliver } = wire();
    const { seen, handlers } = recorder();
    FakeWebSocket.refuseConstruction = true;
    link.open("ws://relay.test/ws", [], handlers);
    deliver();
    deliver();
    expect(seen).toEqual(["close"]);
  });

  it("keeps frames coming after a handler throws", async () => {
    const { link, deliver } = wire();
    const seen: string[] = [];
    const thrown = new Promise((resolve) => {
      vi.spyOn(globalThis, "queueMicrotask").mockImplementation((task) => {
        try {
          task();
        } catch (err) {
          resolve(err);
        }
      });
    });
    link.open("ws://relay.test/ws", [], {
      onOpen() {},
      onMessage(t) {
        seen.push(t);
        if (t === "bad") throw new Error("handler failed");
      },
      onClose() {},
    });
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    deliver();
    ws.serverMessage("bad");
    ws.serverMessage("good");
    deliver();
    deliver();
    expect(seen).toEqual(["bad", "good"]);
    await expect(thrown).resolves.toBeInstanceOf(Error);
  });

  it("closes every socket when the worker fails, even past a close handler that throws", () => {
    const { link, port, batches, deliver } = wire();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const rethrown: unknown[] = [];
    vi.spyOn(globalThis, "queueMicrotask").mockImplementation((task) => {
      try {
        task();
      } catch (err) {
        rethrown.push(err);
      }
    });
    const first = recorder();
    const second = recorder();
    link.open("ws://relay.test/a", [], {
      ...first.handlers,
      onClose(unsent) {
        first.handlers.onClose(unsent);
        throw new Error("close handler failed");
      },
    });
    const socket = link.open("ws://relay.test/b", [], second.handlers);
    for (const ws of FakeWebSocket.instances) ws.serverOpen();
    while (batches.length > 0) deliver();
    port.onerror!(new ErrorEvent("error"));
    expect(first.seen).toEqual(["open", "close"]);
    expect(second.seen).toEqual(["open", "close"]);
    expect(rethrown).toHaveLength(1);
    expect(socket.isOpen()).toBe(false);
    expect(port.terminated).toBe(true);
    expect(link.usable()).toBe(false);
  });
});

describe("a client where the browser has workers", () => {
  /** Runs the worker's side in this thread; its batches arrive as later tasks, as a worker's do. */
  class InThreadWorker implements WorkerPort {
    static made = 0;
    static last: InThreadWorker | null = null;
    onmessage: ((e: MessageEvent<WorkerBatch>) => void) | null = null;
    onerror: ((e: ErrorEvent) => void) | null = null;
    onmessageerror: ((e: MessageEvent) => void) | null = null;
    private readonly handle = createSocketServer((data) => setTimeout(() => this.onmessage?.({ data } as MessageEvent<WorkerBatch>)), openDirectSocket);
    constructor() {
      InThreadWorker.made += 1;
      InThreadWorker.last = this;
    }
    postMessage = (command: Parameters<WorkerPort["postMessage"]>[0]) => this.handle(command);
    terminate() {}
  }

  beforeEach(() => {
    vi.resetModules();
    vi.useFakeTimers();
    InThreadWorker.made = 0;
    InThreadWorker.last = null;
    vi.stubGlobal("Worker", InThreadWorker);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("runs every connection in one worker, with the same status, frames and outbox", async () => {
    const { WsClient } = await import("./wsClient");
    const received: string[] = [];
    const statuses: string[] = [];
    const client = new WsClient({ url: "ws://relay.test/ws", room: "lobby", device: "anon-1", onMessage: (t) => received.push(t), onStatus: (s) => statuses.push(s) });
    client.send("queued");
    client.connect();
    const ws = FakeWebSocket.last();
    expect(ws.url).toBe("ws://relay.test/ws?room=lobby&device=anon-1");
    ws.serverOpen();
    await vi.runOnlyPendingTimersAsync();
    expect(ws.sent).toEqual(["queued"]);
    ws.serverMessage("hi");
    ws.serverMessage("there");
    await vi.runOnlyPendingTimersAsync();
    await vi.runOnlyPendingTimersAsync();
    expect(received).toEqual(["hi", "there"]);
    ws.serverDrop();
    await vi.runOnlyPendingTimersAsync();
    await vi.runOnlyPendingTimersAsync();
    expect(statuses).toEqual(["connecting", "open", "reconnecting"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(FakeWebSocket.instances).toHaveLength(2);
    client.close();
    expect(InThreadWorker.made).toBe(1);
  });

  it("passes the relay's refusal through, and the client stops", async () => {
    const { WsClient, CLOSE_NOT_MEMBER } = await import("./wsClient");
    const statuses: string[] = [];
    const client = new WsClient({ url: "ws://relay.test/ws", room: "r", device: "d", onMessage() {}, onStatus: (s) => statuses.push(s) });
    client.connect();
    FakeWebSocket.last().serverOpen();
    FakeWebSocket.last().serverClose(CLOSE_NOT_MEMBER);
    // The open, the end and the close that answers the page come in separate batches.
    for (let i = 0; i < 4; i += 1) await vi.runOnlyPendingTimersAsync();
    expect(statuses).toEqual(["connecting", "open", "refused"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeWebSocket.instances).toHaveLength(1);
    client.close();
  });

  it("keeps the outbox when a socket's open and end reach the page in one batch", async () => {
    const { WsClient } = await import("./wsClient");
    const busy = new WsClient({ url: "ws://relay.test/ws", room: "busy", device: "d", onMessage() {} });
    busy.connect();
    const busyWs = FakeWebSocket.last();
    busyWs.serverOpen();
    await vi.runOnlyPendingTimersAsync();
    const client = new WsClient({ url: "ws://relay.test/ws", room: "lobby", device: "d", onMessage() {} });
    client.send("first");
    client.send("second");
    client.connect();
    const ws = FakeWebSocket.last();
    // The page is busy with another room's frame while this socket opens and drops at once.
    busyWs.serverMessage("elsewhere");
    ws.serverOpen();
    ws.serverDrop();
    for (let i = 0; i < 4; i += 1) await vi.runOnlyPendingTimersAsync();
    expect(client.getStatus()).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(2000);
    const next = FakeWebSocket.last();
    expect(next).not.toBe(ws);
    client.send("third");
    next.serverOpen();
    await vi.runOnlyPendingTimersAsync();
    expect(next.sent).toEqual(["first", "second", "third"]);
    client.close();
    busy.close();
  });

  it("after the worker fails, reconnects with a socket on the page", async () => {
    const { WsClient } = await import("./wsClient");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const statuses: string[] = [];
    const client = new WsClient({ url: "ws://relay.test/ws", room: "r", device: "d", onMessage() {}, onStatus: (s) => statuses.push(s) });
    client.connect();
    FakeWebSocket.last().serverOpen();
    await vi.runOnlyPendingTimersAsync();
    InThreadWorker.last!.onerror!(new ErrorEvent("error"));
    expect(statuses).toEqual(["connecting", "open", "reconnecting"]);
    await vi.advanceTimersByTimeAsync(2000);
    // The second socket is the page's own: it opens without any worker batch in between.
    expect(FakeWebSocket.instances).toHaveLength(2);
    FakeWebSocket.last().serverOpen();
    expect(statuses.at(-1)).toBe("open");
    expect(InThreadWorker.made).toBe(1);
    client.close();
  });

  it("refuses a malformed address at once, as the browser's own socket does", async () => {
    const { WsClient } = await import("./wsClient");
    const statuses: string[] = [];
    const client = new WsClient({ url: "not a url", room: "r", device: "d", onMessage() {}, onStatus: (s) => statuses.push(s) });
    client.connect();
    expect(statuses).toEqual(["connecting", "reconnecting"]);
    expect(FakeWebSocket.instances).toHaveLength(0);
    client.close();
  });
});

describe("socket worker: the chosen subprotocol", () => {
  it("reaches the page with the open, so the page knows how to read the frames", () => {
    const { link, deliver } = wire();
    const { seen, handlers } = recorder();
    link.open("ws://relay.test/ws", ["tessary.v1", "tessary.envelope.v1"], handlers);
    FakeWebSocket.last().serverOpen("tessary.envelope.v1");
    deliver();
    expect(seen).toEqual(["open tessary.envelope.v1"]);
  });
});
