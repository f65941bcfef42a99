// The connection a `WsClient` holds, reduced to what the client uses, and the browser's own
// WebSocket behind it. The page uses it directly where there are no workers; the socket
// worker uses it for every socket it holds.

export interface SocketHandlers {
  /** `protocol`: the subprotocol the relay chose among those offered ("" for none). */
  onOpen(protocol: string): void;
  /** A text frame; binary frames are dropped before this. */
  onMessage(text: string): void;
  /**
   * The connection failed or ended; nothing follows. `unsent` holds sends, oldest first, that
   * were made while the socket still counted as open but never reached it. `code` is the close
   * code the relay sent (1006 when the connection failed without one; absent when no socket ever
   * ran).
   */
  onClose(unsent: string[], code?: number): void;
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
  ws.onopen = () => handlers.onOpen(ws.protocol);
  ws.onmessage = (event: MessageEvent) => {
    if (typeof event.data === "string") handlers.onMessage(event.data);
  };
  // The close event that always follows an error does the work.
  ws.onerror = () => {};
  ws.onclose = (event: CloseEvent) => handlers.onClose([], event.code);
  return {
    isOpen: () => ws.readyState === WebSocket.OPEN,
    send: (text) => ws.send(text),
    close: () => ws.close(),
  };
};
