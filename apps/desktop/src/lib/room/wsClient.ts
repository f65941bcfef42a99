import type { RelaySocket } from "./browserSocket";
import { openRelaySocket } from "./relaySocket";
import type { WsStatus } from "./types";

export const INITIAL_BACKOFF_MS = 1000;
export const MAX_BACKOFF_MS = 30000;
export const JITTER = 0.2;

/** Subprotocol every connection offers. */
export const RELAY_SUBPROTOCOL = "tessary.v1";
/**
 * Also offered: a relay that takes it wraps every numbered frame with its number, time and
 * sender (see relayEnvelope.ts). Which one the relay chose is `WsClient.protocol()`.
 */
export const ENVELOPE_SUBPROTOCOL = "tessary.envelope.v1";
/** Prefix of the subprotocol that carries an account's session token. */
export const BEARER_SUBPROTOCOL_PREFIX = "tessary.bearer.";
const ACCOUNT_ID_PREFIX = "usr_";
/** Close code with which the relay refuses a room to someone who does not belong to it. */
export const CLOSE_NOT_MEMBER = 4403;

export interface WsClientOptions {
  url: string;
  room: string;
  device: string;
  /** Relay sequence number to replay after; read again at every connection attempt. */
  since?: number | (() => number | undefined);
  onMessage: (text: string) => void;
  onStatus?: (status: WsStatus) => void;
  /** Session token of the signed-in account; needed when `device` is an account id. */
  getSessionToken?: () => string | null | undefined;
}

/**
 * The connection address. `since` 0 asks for the room's whole retained history (a room this
 * device never held); absent asks for no replay.
 */
export function buildUrl(options: Pick<WsClientOptions, "url" | "room" | "device"> & { since?: number }): string {
  const query = new URLSearchParams({ room: options.room, device: options.device });
  if (options.since !== undefined && options.since >= 0) query.set("since", String(options.since));
  return `${options.url}?${query.toString()}`;
}

/** Base64url without padding: the form a subprotocol token may take. */
function base64Url(text: string): string {
  let binary = "";
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/**
 * The subprotocols offered. An account device id proves itself with its session token;
 * the token travels in the handshake header, never in the address, so it stays out of logs.
 */
export function subprotocols(device: string, token: string | null | undefined): string[] {
  if (!device.startsWith(ACCOUNT_ID_PREFIX) || !token) return [RELAY_SUBPROTOCOL, ENVELOPE_SUBPROTOCOL];
  return [RELAY_SUBPROTOCOL, ENVELOPE_SUBPROTOCOL, BEARER_SUBPROTOCOL_PREFIX + base64Url(token)];
}

/** Wait before the next attempt, given the failed attempts so far and r in [-1, 1). */
export function backoffDelay(retry: number, r: number): number {
  const base = Math.min(INITIAL_BACKOFF_MS * 2 ** retry, MAX_BACKOFF_MS);
  return Math.max(0, Math.floor(base + base * JITTER * r));
}

export class WsClient {
  private socket: RelaySocket | null = null;
  private status: WsStatus = "closed";
  private closed = false;
  private retry = 0;
  private readonly outbox: string[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chosenProtocol = "";
  /** Frames sent on the current connection. */
  private sentCount = 0;
  /**
   * Which of them, by place, `sendIfOpen` sent: those the connection hands back unsent belong
   * to their owner's own outbox and are not queued here.
   */
  private handedAt = new Set<number>();

  constructor(private readonly options: WsClientOptions) {}

  getStatus(): WsStatus {
    return this.status;
  }

  /** The subprotocol the relay chose for the current connection ("" before it opens). */
  protocol(): string {
    return this.chosenProtocol;
  }

  connect(): void {
    if (this.closed) return;
    this.setStatus(this.retry === 0 ? "connecting" : "reconnecting");
    let socket: RelaySocket | null = null;
    const current = () => socket !== null && this.socket === socket;
    const { since } = this.options;
    const url = buildUrl({ ...this.options, since: typeof since === "function" ? since() : since });
    try {
      socket = openRelaySocket(url, subprotocols(this.options.device, this.options.getSessionToken?.()), {
        onOpen: (protocol) => {
          if (!current()) return;
          this.chosenProtocol = protocol;
          this.sentCount = 0;
          this.handedAt = new Set();
          this.retry = 0;
          this.setStatus("open");
          this.flushOutbox();
        },
        onMessage: (text) => {
          if (current()) this.options.onMessage(text);
        },
        onClose: (unsent, code) => {
          if (!current()) return;
          this.socket = null;
          // The unsent are the connection's last sends. They go before anything queued since
          // the socket stopped counting as open.
          const first = this.sentCount - unsent.length;
          this.outbox.unshift(...unsent.filter((_, i) => !this.handedAt.has(first + i)));
          if (this.closed) this.setStatus("closed");
          else if (code === CLOSE_NOT_MEMBER) this.refuse();
          else this.scheduleReconnect();
        },
      });
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
  }

  send(text: string): void {
    if (this.socket?.isOpen()) this.sendOn(this.socket, text);
    else this.outbox.push(text);
  }

  /** Sends on the open connection, or does nothing and says so: the caller keeps the frame. */
  sendIfOpen(text: string): boolean {
    if (!this.socket?.isOpen()) return false;
    this.handedAt.add(this.sentCount);
    this.sendOn(this.socket, text);
    return true;
  }

  private sendOn(socket: RelaySocket, text: string): void {
    socket.send(text);
    this.sentCount += 1;
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    this.setStatus("closed");
  }

  private flushOutbox(): void {
    while (this.outbox.length > 0 && this.socket?.isOpen()) {
      this.sendOn(this.socket, this.outbox.shift()!);
    }
  }

  /** Asking again cannot change the answer: the client is finished, like after `close`. */
  private refuse(): void {
    this.closed = true;
    this.setStatus("refused");
  }

  private scheduleReconnect(): void {
    this.setStatus("reconnecting");
    const delay = backoffDelay(this.retry, Math.random() * 2 - 1);
    this.retry += 1;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.closed) this.connect();
    }, delay);
  }

  private setStatus(status: WsStatus): void {
    if (status === this.status) return;
    this.status = status;
    this.options.onStatus?.(status);
  }
}
