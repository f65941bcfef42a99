// The socket worker's side: it holds the page's sockets and reports what happens to them in
// batches. A batch goes out at once when the page has handled the previous one, so a lone
// frame (a keystroke's echo) waits for nothing; while the page is busy, frames gather and the
// page later takes them in one task instead of paying a task per frame. A batch ends with
// the frame that takes it past MAX_BATCH_CHARS, so that one task of the page stays short.
import type { OpenSocket, RelaySocket } from "./browserSocket";
import type { SocketEvent, WorkerBatch, WorkerCommand } from "./socketWorkerMessages";

/** Characters of frames past which a batch takes nothing more: the frame that crosses it ends the batch. */
export const MAX_BATCH_CHARS = 1024 * 1024;

/** Returns the handler for the page's commands; `post` sends a batch to the page. */
export function createSocketServer(post: (batch: WorkerBatch) => void, openSocket: OpenSocket): (command: WorkerCommand) => void {
  const sockets = new Map<number, RelaySocket>();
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
    let socket: RelaySocket | null = null;
    try {
      socket = openSocket(url, protocols, {
        onOpen: () => report({ id, kind: "open" }),
        onMessage: (text) => report({ id, kind: "message", text }),
        onClose: (code) => {
          if (sockets.get(id) !== socket) return;
          sockets.delete(id);
          report(code === undefined ? { id, kind: "close" } : { id, kind: "close", code });
        },
      });
    } catch {
      report({ id, kind: "close" });
      return;
    }
    sockets.set(id, socket);
  };

  return (command) => {
    switch (command.op) {
      case "open":
        return open(command.id, command.url, command.protocols);
      case "send": {
        const socket = sockets.get(command.id);
        if (socket?.isOpen()) socket.send(command.text);
        return;
      }
      case "close": {
        const socket = sockets.get(command.id);
        sockets.delete(command.id);
        // Whatever that socket still had waiting is of no use to the page any more.
        events = events.filter((e) => e.id !== command.id);
        socket?.close();
        return;
      }
      case "ack":
        pageBusy = false;
        return flush();
    }
  };
}
