// The page's side of the socket worker: one worker carries every socket of the page. Each
// batch it reports is handled in one task, then acknowledged, which lets the next one come.
// Should the worker fail, its sockets report closed, so their clients reconnect, and later
// sockets are opened on the page. A socket the worker reports ended stops counting as open at
// once; the page answers with `close`, and the worker's `close` that follows brings back the
// sends that were on their way, for the client to keep for its next connection.
import type { RelaySocket, SocketHandlers } from "./browserSocket";
import type { WorkerBatch, WorkerCommand } from "./socketWorkerMessages";

/** The parts of a Worker the link uses. */
export interface WorkerPort {
  postMessage(command: WorkerCommand): void;
  onmessage: ((e: MessageEvent<WorkerBatch>) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
  onmessageerror: ((e: MessageEvent) => void) | null;
  terminate(): void;
}

/** As with a socket's own event handler: the error is reported, and the other sockets go on. */
function rethrowLater(err: unknown): void {
  queueMicrotask(() => {
    throw err;
  });
}

interface Entry {
  handlers: SocketHandlers;
  open: boolean;
}

export class SocketWorkerLink {
  private readonly sockets = new Map<number, Entry>();
  private nextId = 1;
  private failed = false;

  constructor(private readonly worker: WorkerPort) {
    worker.onmessage = (e) => this.handleBatch(e.data);
    worker.onerror = (e) => {
      e.preventDefault();
      this.fail();
    };
    worker.onmessageerror = () => this.fail();
  }

  usable(): boolean {
    return !this.failed;
  }

  open(url: string, protocols: string[], handlers: SocketHandlers): RelaySocket {
    const id = this.nextId++;
    const entry: Entry = { handlers, open: false };
    this.sockets.set(id, entry);
    this.worker.postMessage({ op: "open", id, url, protocols });
    return {
      isOpen: () => entry.open && this.sockets.get(id) === entry,
      send: (text) => {
        if (this.sockets.get(id) === entry) this.worker.postMessage({ op: "send", id, text });
      },
      close: () => {
        if (this.sockets.get(id) !== entry) return;
        this.sockets.delete(id);
        entry.open = false;
        this.worker.postMessage({ op: "close", id });
      },
    };
  }

  private handleBatch(batch: WorkerBatch): void {
    try {
      for (const event of batch.events) {
        const entry = this.sockets.get(event.id);
        if (!entry) continue;
        try {
          if (event.kind === "message") entry.handlers.onMessage(event.text);
          else if (event.kind === "open") {
            entry.open = true;
            entry.handlers.onOpen(event.protocol);
          } else if (event.kind === "end") {
            entry.open = false;
            this.worker.postMessage({ op: "close", id: event.id });
          } else {
            this.sockets.delete(event.id);
            entry.open = false;
            entry.handlers.onClose(event.unsent, event.code);
          }
        } catch (err) {
          rethrowLater(err);
        }
      }
    } finally {
      if (!this.failed) this.worker.postMessage({ op: "ack" });
    }
  }

  private fail(): void {
    if (this.failed) return;
    this.failed = true;
    this.worker.terminate();
    console.error("[relay] the socket worker failed; its connections are reopened on the page");
    const entries = [...this.sockets.values()];
    this.sockets.clear();
    for (const entry of entries) {
      entry.open = false;
      try {
        entry.handlers.onClose([]);
      } catch (err) {
        rethrowLater(err);
      }
    }
  }
}
