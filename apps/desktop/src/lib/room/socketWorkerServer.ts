// The socket worker's side: it holds the page's sockets and reports what happens to them in
// batches. A batch goes out at once when the page has handled the previous one, so a lone
// frame (a keystroke's echo) waits for nothing; while the page is busy, frames gather and the
// page later takes them in one task instead of paying a task per frame. A batch ends with
// the frame that takes it past MAX_BATCH_CHARS, so that one task of the page stays short.
// A socket that ends on its own stays known until the page answers its `end`: sends that were
// already on their way come back to the page instead of vanishing.
import type { OpenSocket, RelaySocket } from "./browserSocket";
import type { SocketEvent, WorkerBatch, WorkerCommand } from "./socketWorkerMessages";

/** Characters of frames past which a batch takes nothing more: the frame that crosses it ends the batch. */
export const MAX_BATCH_CHARS = 1024 * 1024;

interface WorkerSocket {
  socket: RelaySocket | null;
  /** Set once the socket failed or was dropped; the page has been told with `end`. */
  ended: boolean;
  /** Sends that found the socket not open: they go back to the page with `close`. */
  unsent: string[];
  /** The close code the relay sent, passed on with `close`. */
  code?: number;
}

/** Returns the handler for the page's commands; `post` sends a batch to the page. */
export function createSocketServer(post: (batch: WorkerBatch) => void, openSocket: OpenSocket): (command: WorkerCommand) => void {
  const sockets = new Map<number, WorkerSocket>();
  let events: SocketEvent[] = [];
  let pageBusy = false;

  const flush = () => {
    if (pageBusy || events.length === 0) return;
    let size = 0;
    let count = 0;
    while (count < events.length && size < MAX_BATCH_CHARS) {
      const event = events[count++]!;
      if (event.kind === "message") size += event.text.length;
    }
    post({ events: count === events.length ? events : events.slice(0, count) });
    events = count === events.length ? [] : events.slice(count);
    pageBusy = true;
  };
  const report = (event: SocketEvent) => {
    events.push(event);
    flush();
  };

  const open = (id: number, url: string, protocols: string[]) => {
    const entry: WorkerSocket = { socket: null, ended: false, unsent: [] };
    const end = (code?: number) => {
      if (sockets.get(id) !== entry || entry.ended) return;
      entry.ended = true;
      entry.code = code;
      report({ id, kind: "end" });
    };
    sockets.set(id, entry);
    try {
      entry.socket = openSocket(url, protocols, {
        onOpen: (protocol) => report({ id, kind: "open", protocol }),
        onMessage: (text) => report({ id, kind: "message", text }),
        onClose: (_unsent, code) => end(code),
      });
    } catch {
      end();
    }
  };

  return (command) => {
    switch (command.op) {
      case "open":
        return open(command.id, command.url, command.protocols);
      case "send": {
        const entry = sockets.get(command.id);
        if (!entry) return;
        if (!entry.ended && entry.socket?.isOpen()) entry.socket.send(command.text);
        else entry.unsent.push(command.text);
        return;
      }
      case "close": {
        const entry = sockets.get(command.id);
        sockets.delete(command.id);
        if (entry?.ended) {
          // The page's answer to `end`: hand back what never reached the socket.
          report(
            entry.code === undefined
              ? { id: command.id, kind: "close", unsent: entry.unsent }
              : { id: command.id, kind: "close", unsent: entry.unsent, code: entry.code },
          );
          return;
        }
        // Whatever that socket still had waiting is of no use to the page any more.
        events = events.filter((e) => e.id !== command.id);
        entry?.socket?.close();
        return;
      }
      case "ack":
        pageBusy = false;
        return flush();
    }
  };
}
