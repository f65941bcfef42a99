// The relay's own frames on an envelope connection: the greeting that says where the room's
// numbering stands, and the wrapper around every numbered frame with its number, time and
// sender. Only a connection that chose the envelope subprotocol reads them; on any other they
// are dropped (a person cannot send them: the relay drops them like `presence`).
import { parseObject } from "./relayMessages";

/** The first frame of an envelope connection. */
export interface RelayHello {
  connId: number;
  deviceId: string;
  /** The room's last committed number when this connection joined: frames up to it are backlog. */
  seq: number;
  /** The `since` this connection asked for, or null. */
  since: number | null;
  /** Oldest number the room still retains (seq + 1 when it retains none). */
  firstSeq: number;
}

/** Who sent a numbered frame, when the relay committed it, and its number. */
export interface EnvelopeMeta {
  seq: number;
  /** Milliseconds since the epoch. */
  ts: number;
  connId: number | null;
  /** Proven account id, anonymous device id, "agent:<host>", or "relay" for the relay's notices. */
  deviceId: string;
}

export interface RelayEnvelope extends EnvelopeMeta {
  /** The original frame text, unchanged. */
  frame: string;
}

export type RelayFrame = { kind: "hello"; hello: RelayHello } | { kind: "envelope"; envelope: RelayEnvelope };

const isWhole = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
const isText = (v: unknown): v is string => typeof v === "string";

/** Only these two kinds are the relay's own; the markers keep the test cheap for other frames. */
const HELLO_MARK = '"relay-hello"';
const ENVELOPE_MARK = '"relay-envelope"';

/** Whether a frame claims to be one of the relay's own kinds (dropped where not expected). */
export function isRelayOnlyKind(text: string): boolean {
  if (!text.includes(HELLO_MARK) && !text.includes(ENVELOPE_MARK)) return false;
  const kind = parseObject(text)?.kind;
  return kind === "relay-hello" || kind === "relay-envelope";
}

/**
 * Reads a relay-hello or relay-envelope, or null for any other frame (presence, and anything
 * malformed, which then goes on as an ordinary frame).
 */
export function parseRelayFrame(text: string): RelayFrame | null {
  if (!text.includes(HELLO_MARK) && !text.includes(ENVELOPE_MARK)) return null;
  const o = parseObject(text);
  if (!o) return null;
  if (o.kind === "relay-envelope") {
    if (!isWhole(o.seq) || !isWhole(o.ts) || !isText(o.device_id) || !isText(o.frame)) return null;
    if (o.conn_id !== null && !isWhole(o.conn_id)) return null;
    return { kind: "envelope", envelope: { seq: o.seq, ts: o.ts, connId: o.conn_id, deviceId: o.device_id, frame: o.frame } };
  }
  if (o.kind === "relay-hello") {
    if (!isWhole(o.conn_id) || !isText(o.device_id) || !isWhole(o.seq) || !isWhole(o.first_seq)) return null;
    const since = o.since ?? null;
    if (since !== null && !isWhole(since)) return null;
    return {
      kind: "hello",
      hello: { connId: o.conn_id, deviceId: o.device_id, seq: o.seq, since, firstSeq: o.first_seq },
    };
  }
  return null;
}

/**
 * The numbers retention dropped before this device saw them, as [from, to], or null. Only a
 * connection that asked for a replay can tell: without `since` it asked for nothing.
 */
export function missingRange(hello: RelayHello): [number, number] | null {
  if (hello.since === null) return null;
  const from = hello.since + 1;
  const to = Math.min(hello.firstSeq - 1, hello.seq);
  return from <= to ? [from, to] : null;
}
