// The two frames that only the relay sends on a connection that asked for numbered frames:
// a greeting that says where the backlog ends, and the wrapper around every numbered frame.

/** Subprotocol that asks the relay to number and wrap its frames. */
export const ENVELOPE_SUBPROTOCOL = "tessary.envelope.v1";

export interface RelayHello {
  conn_id: number;
  device_id: string;
  /** The room's last number at join: frames up to it are backlog, later ones live. */
  seq: number;
  since: number | null;
  /** The oldest number the relay still holds. */
  first_seq: number;
}

export interface RelayEnvelope {
  seq: number;
  ts: number;
  conn_id: number | null;
  device_id: string;
  frame: string;
}

const isInt = (v: unknown): v is number => typeof v === "number" && Number.isSafeInteger(v);

function object(text: string): Record<string, unknown> | null {
  if (!text.startsWith("{")) return null;
  try {
    const o: unknown = JSON.parse(text);
    return typeof o === "object" && o !== null && !Array.isArray(o) ? (o as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function parseRelayHello(text: string): RelayHello | null {
  if (!text.includes('"relay-hello"')) return null;
  const o = object(text);
  if (!o || o.kind !== "relay-hello" || !isInt(o.conn_id) || typeof o.device_id !== "string" || !isInt(o.seq) || !isInt(o.first_seq)) return null;
  if (o.since !== null && !isInt(o.since)) return null;
  return { conn_id: o.conn_id, device_id: o.device_id, seq: o.seq, since: o.since, first_seq: o.first_seq };
}

export function parseRelayEnvelope(text: string): RelayEnvelope | null {
  if (!text.includes('"relay-envelope"')) return null;
  const o = object(text);
  if (!o || o.kind !== "relay-envelope" || !isInt(o.seq) || !isInt(o.ts) || typeof o.device_id !== "string" || typeof o.frame !== "string") return null;
  if (o.conn_id !== null && !isInt(o.conn_id)) return null;
  return { seq: o.seq, ts: o.ts, conn_id: o.conn_id, device_id: o.device_id, frame: o.frame };
}
