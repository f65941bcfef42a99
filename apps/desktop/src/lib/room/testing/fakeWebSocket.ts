// A WebSocket stand-in for unit tests: records what the client does and lets the test
// play the relay's part.

export class FakeWebSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static instances: FakeWebSocket[] = [];
  /** When set, the next constructions throw as a malformed address would. */
  static refuseConstruction = false;

  readyState = FakeWebSocket.CONNECTING;
  /** The subprotocol the relay chose; set when it opens. */
  protocol = "";
  readonly sent: string[] = [];
  onopen: ((e: Event) => void) | null = null;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  onclose: ((e: CloseEvent) => void) | null = null;

  constructor(
    readonly url: string,
    readonly protocols: string[] = [],
  ) {
    if (FakeWebSocket.refuseConstruction) throw new SyntaxError("bad url");
    FakeWebSocket.instances.push(this);
  }

  static reset(): void {
    FakeWebSocket.instances = [];
    FakeWebSocket.refuseConstruction = false;
  }

  static last(): FakeWebSocket {
    const ws = FakeWebSocket.instances.at(-1);
    if (!ws) throw new Error("no socket was opened");
    return ws;
  }

  send(text: string): void {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error("send on a socket that is not open");
    this.sent.push(text);
  }

  close(): void {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.(new Event("close") as CloseEvent);
  }

  // ---- the relay's side ----

  /** Opens the socket; `protocol` is the subprotocol the relay answered with. */
  serverOpen(protocol = ""): void {
    this.protocol = protocol;
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.(new Event("open"));
  }

  serverMessage(data: string | ArrayBuffer): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }

  /** The relay's close frame with a code, as browsers report it: no error event. */
  serverClose(code: number): void {
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.(Object.assign(new Event("close"), { code, reason: "", wasClean: true }) as CloseEvent);
  }

  /** A failed attempt or a dropped connection: error then close, as browsers report it. */
  serverDrop(): void {
    this.onerror?.(new Event("error"));
    this.readyState = FakeWebSocket.CLOSED;
    this.onclose?.(new Event("close") as CloseEvent);
  }
}

export function installFakeWebSocket(): void {
  FakeWebSocket.reset();
  globalThis.WebSocket = FakeWebSocket as unknown as typeof WebSocket;
}
