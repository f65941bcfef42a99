// Where a `WsClient`'s connection runs. Where workers exist the socket lives in one, so that a
// busy room's frames reach the page in batches instead of one task each (see socketWorkerLink).

import { openDirectSocket, type OpenSocket } from "./browserSocket";
import { SocketWorkerLink } from "./socketWorkerLink";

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
