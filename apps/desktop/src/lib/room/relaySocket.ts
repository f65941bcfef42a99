// The connection a `WsClient` holds: a browser WebSocket reduced to what the client uses, and
// the choice of where it runs. Where workers exist the socket lives in one, so that a busy
// room's frames reach the page in batches instead of one task each (see socketWorkerLink).

import { SocketWorkerLink } from "./socketWorkerLink";

export interface SocketHandlers {
  onOpen(): void;
  /** A text frame; binary frames are dropped before this. */
  onMessage(text: string): void;
  /** The connection failed or ended; nothing follows. */
  onClose(): void;
}

export interface RelaySocket {
  isOpen(): boolean;
  send(text: string): void;
  close(): void;
}

/** Opens a socket; throws at once for an address the browser refuses as malformed. */
export type OpenSocket = (url: string, protocols: string[], handlers: SocketHandlers) => RelaySocket;

export const openDirectSocket: OpenSocket = (url, protocols, handlers) => {
  const ws = new WebSocket(url, protocols);
  ws.onopen = () => handlers.onOpen();
  ws.onmessage = (event: MessageEvent) => {
    if (typeof event.data === "string") handlers.onMessage(event.data);
  };
  // The close event that always follows an error does the work.
  ws.onerror = () => {};
  ws.onclose = () => handlers.onClose();
  return {
    isOpen: () => ws.readyState === WebSocket.OPEN,
    send: (text) => ws.send(text),
    close: () => ws.close(),
  };
};

/** What the browser's constructor refuses synchronously, checked before the worker sees it. */
function assertSocketAddress(url: string): void {
  let scheme = "";
  try {
    scheme = new URL(url).protocol;
  } catch {
    // Not an address at all: refused below.
  }
  if (!["ws:", "wss:", "http:", "https:"].includes(scheme)) throw new SyntaxError(`not a WebSocket address: ${url}`);
}

let link: SocketWorkerLink | null = null;

function workerLink(): SocketWorkerLink | null {
  if (typeof Worker !== "function") return null;
  if (link === null) {
    try {
      link = new SocketWorkerLink(new Worker(new URL("./relaySocketWorker.ts", import.meta.url), { type: "module", name: "relay-sockets" }));
    } catch (err) {
      console.warn("[relay] socket worker unavailable, sockets stay on the page", err);
      return null;
    }
  }
  return link.usable() ? link : null;
}

/** Opens a socket in the socket worker when there is one, else on the page. */
export const openRelaySocket: OpenSocket = (url, protocols, handlers) => {
  const worker = workerLink();
  if (!worker) return openDirectSocket(url, protocols, handlers);
  assertSocketAddress(url);
  return worker.open(url, protocols, handlers);
};
