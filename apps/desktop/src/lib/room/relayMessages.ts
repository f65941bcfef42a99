// Wire format of the room socket: builders of what the client sends and recognisers of
// what it receives. A recogniser returns null for anything that is not its message;
// nothing here throws on bad input.
import type { ApprovalRequest, ChatAttachment, ResizeAck } from "./types";

type Json = Record<string, unknown>;

/** U+FEFF: the socket drops one at a frame's start; the relay skips any number of them there. */
const BYTE_ORDER_MARK = 0xfeff;

/**
 * Where a frame's JSON object begins: its "{" past leading JSON white space and byte order
 * marks, in any order; -1 when something else comes first. Every reader of room frames, the
 * relay and the agent host included, skips the same characters, so none takes a frame for an
 * object that another reads as text.
 */
export function objectStart(text: string): number {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x7b) return i;
    if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d && c !== BYTE_ORDER_MARK) return -1;
  }
  return -1;
}

/** Parses a frame as a JSON object, or null. */
export function parseObject(text: string): Json | null {
  const at = objectStart(text);
  if (at < 0) return null;
  try {
    // JSON.parse skips white space but not a byte order mark: it is given the object alone.
    const value: unknown = JSON.parse(at === 0 ? text : text.slice(at));
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : null;
  } catch {
    return null;
  }
}

/** Gives a frame's JSON object; the dispatch shares one so a frame is parsed at most once. */
export type FrameParser = () => Json | null;

/** A parser that parses on first use and remembers the result. */
export function frameParser(text: string): FrameParser {
  let parsed: Json | null | undefined;
  return () => (parsed === undefined ? (parsed = parseFrame(text)) : parsed);
}

const DATA_FIELD = '"data_b64":"';
const DATA_KEY = '"data_b64"';

/**
 * Same result as `parseObject`, faster for agent output: nearly all of such a frame is its
 * base64 text, so the frame is parsed with that value cut out and the value put back.
 * Taken only when that provably changes nothing: one literal `data_b64` key, no escapes
 * anywhere, and the kind is "agent-output" (for which a value that would not have parsed
 * also fails the base64 test, so the frame ends as plain text either way).
 */
export function parseFrame(text: string): Json | null {
  const at = text.indexOf(DATA_FIELD);
  if (at >= 0) {
    const start = at + DATA_FIELD.length;
    const end = text.indexOf('"', start);
    if (end >= 0 && text.indexOf(DATA_KEY) === at && text.indexOf(DATA_KEY, end) < 0) {
      const value = text.slice(start, end);
      const rest = text.slice(0, start) + text.slice(end);
      if (!value.includes("\\") && !rest.includes("\\")) {
        const o = parseObject(rest);
        if (o && o.kind === "agent-output" && o.data_b64 === "") {
          o.data_b64 = value;
          return o;
        }
      }
    }
  }
  return parseObject(text);
}

const isText = (v: unknown): v is string => typeof v === "string";
const isNumber = (v: unknown): v is number => typeof v === "number";

// ---- builders (client to relay) ----

/** The relay's frame limit in bytes: it closes a connection that sends a bigger frame. */
export const RELAY_MAX_FRAME_BYTES = 8 * 1024 * 1024;

/** Bytes a text takes on the wire. */
export function frameBytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function chatAttachmentMessage(attachment: ChatAttachment): string {
  return JSON.stringify({ kind: "chat-attachment", attachment });
}

/** What an `approval-response` carries besides its kind; signed by `signApproval`. */
export interface ApprovalResponseFields {
  invocation_id: string;
  decision: "approve" | "deny";
  payload_b64: string;
  signature_b64: string;
  pubkey_b64: string;
}

export function approvalResponseMessage(fields: ApprovalResponseFields): string {
  return JSON.stringify({ kind: "approval-response", ...fields });
}

export function terminalInputMessage(invocationId: string, data: string): string {
  return JSON.stringify({ kind: "terminal-input", invocation_id: invocationId, data });
}

export function terminalResizeMessage(invocationId: string, cols: number, rows: number): string {
  return JSON.stringify({ kind: "terminal-resize", invocation_id: invocationId, cols, rows });
}

export function cancelInvocationMessage(invocationId: string): string {
  return JSON.stringify({ kind: "cancel-invocation", invocation_id: invocationId });
}

export function invocationListQueryMessage(): string {
  return JSON.stringify({ kind: "invocation-list-query" });
}

// ---- recognisers (relay to client) ----

export interface PresenceMessage {
  joined: boolean;
  conn_id: number;
  device_id: string;
}

export function parsePresence(text: string, parse: FrameParser = frameParser(text)): PresenceMessage | null {
  if (objectStart(text) < 0) return null;
  const o = parse();
  if (!o || o.kind !== "presence" || !isText(o.device_id)) return null;
  return { joined: o.event === "joined", conn_id: o.conn_id as number, device_id: o.device_id };
}

export function parseApprovalRequest(text: string, parse: FrameParser = frameParser(text)): ApprovalRequest | null {
  if (!text.includes('"approval-request"')) return null;
  const o = parse();
  if (!o || o.kind !== "approval-request" || !isText(o.invocation_id)) return null;
  return {
    invocation_id: o.invocation_id,
    caller_user_id: o.caller_user_id as string,
    room_id: o.room_id as string,
    adapter_id: o.adapter_id as string,
    prompt: o.prompt as string,
    prompt_sha256: o.prompt_sha256 as string,
    expires_at: o.expires_at as number,
  };
}

/** The text of a relay notice, or null. */
export function parseSystemNotice(text: string, parse: FrameParser = frameParser(text)): string | null {
  if (objectStart(text) < 0) return null;
  const o = parse();
  return o && o.kind === "system" && isText(o.text) ? o.text : null;
}

const ECHOED_KINDS: ReadonlySet<unknown> = new Set([
  "approval-response",
  "terminal-input",
  "terminal-resize",
  "cancel-invocation",
  "invocation-list-query",
]);

/** Messages that only clients send; copies relayed from other participants are dropped. */
export function isEchoedClientMessage(text: string, parse: FrameParser = frameParser(text)): boolean {
  if (objectStart(text) < 0) return false;
  const o = parse();
  return o !== null && ECHOED_KINDS.has(o.kind);
}

/** The invocation and decision of an `approval-response`, or null. */
export function parseApprovalDecision(text: string, parse: FrameParser = frameParser(text)): { invocation_id: string; decision: "approve" | "deny" } | null {
  if (!text.includes('"approval-response"')) return null;
  const o = parse();
  if (!o || o.kind !== "approval-response" || !isText(o.invocation_id)) return null;
  return o.decision === "approve" || o.decision === "deny" ? { invocation_id: o.invocation_id, decision: o.decision } : null;
}

export interface ResizeAckMessage extends ResizeAck {
  invocation_id: string;
}

export function parseResizeAck(text: string, parse: FrameParser = frameParser(text)): ResizeAckMessage | null {
  if (!text.includes('"terminal-resize-ack"')) return null;
  const o = parse();
  if (!o || o.kind !== "terminal-resize-ack" || !isText(o.invocation_id) || !isNumber(o.cols) || !isNumber(o.rows)) {
    return null;
  }
  return { invocation_id: o.invocation_id, cols: o.cols, rows: o.rows };
}

/** The active invocation ids of an `invocation-list`, or null. */
export function parseInvocationList(text: string, parse: FrameParser = frameParser(text)): Set<string> | null {
  if (!text.includes('"invocation-list"')) return null;
  const o = parse();
  if (!o || o.kind !== "invocation-list" || !Array.isArray(o.active)) return null;
  return new Set(o.active.filter(isText));
}

export type AgentOutputMessage =
  /** `bytes` is only valid until the next chunk is parsed: decode or copy it at once. */
  | { type: "chunk"; adapter_id: string; invocation_id: string; bytes: Uint8Array }
  | { type: "eof"; adapter_id: string; invocation_id: string; reason?: string };

export function parseAgentOutput(text: string, parse: FrameParser = frameParser(text)): AgentOutputMessage | null {
  if (!text.includes('"agent-output')) return null;
  const o = parse();
  if (!o || !isText(o.adapter_id) || !isText(o.invocation_id)) return null;
  if (o.kind === "agent-output-eof") {
    const eof: AgentOutputMessage = { type: "eof", adapter_id: o.adapter_id, invocation_id: o.invocation_id };
    if (isText(o.reason)) eof.reason = o.reason;
    return eof;
  }
  if (o.kind !== "agent-output" || !isText(o.data_b64)) return null;
  const bytes = decodeBase64Transient(o.data_b64);
  return bytes ? { type: "chunk", adapter_id: o.adapter_id, invocation_id: o.invocation_id, bytes } : null;
}

/** Attachment acceptance test for a received `chat-attachment` object. */
export function isAcceptableAttachment(value: unknown): value is ChatAttachment {
  if (typeof value !== "object" || value === null) return false;
  const a = value as Json;
  return (
    (a.kind === "image" || a.kind === "audio" || a.kind === "html") &&
    isText(a.name) &&
    isText(a.mime) &&
    isText(a.dataUrl) &&
    isNumber(a.size) &&
    a.dataUrl.startsWith("data:")
  );
}

export function parseChatAttachment(text: string, parse: FrameParser = frameParser(text)): ChatAttachment | null {
  if (!text.includes('"chat-attachment"')) return null;
  const o = parse();
  return o && o.kind === "chat-attachment" && isAcceptableAttachment(o.attachment) ? o.attachment : null;
}

export interface LegacyOutputLine {
  adapterId: string;
  invocationId: string;
  output: string;
  isEnd: boolean;
}

const LEGACY_LINE = /^\[([^#\]\s]+)#([^\]\s]+)\] ([\s\S]*)$/;
const LEGACY_END_MARKER = "<EOF>";

export function parseLegacyOutputLine(text: string): LegacyOutputLine | null {
  const m = LEGACY_LINE.exec(text);
  if (!m) return null;
  const output = m[3]!;
  return { adapterId: m[1]!, invocationId: m[2]!, output, isEnd: output.trim() === LEGACY_END_MARKER };
}

// ---- base64 (standard alphabet, padding required) ----

const DECODE_TABLE = (() => {
  const table = new Int16Array(128).fill(-1);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < alphabet.length; i++) table[alphabet.charCodeAt(i)] = i;
  return table;
})();

const PAD = 61; // "="

function sextet(text: string, i: number): number {
  const code = text.charCodeAt(i);
  return code < 128 ? DECODE_TABLE[code]! : -1;
}

type NativeFromBase64 = (text: string, options: { lastChunkHandling: "strict" }) => Uint8Array;
/** The platform's own decoder where it has one: much faster than decoding in script. */
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: NativeFromBase64 }).fromBase64?.bind(Uint8Array);
type NativeSetFromBase64 = (this: Uint8Array, text: string, options: { lastChunkHandling: "strict" }) => { read: number; written: number };
/** The platform's decoder into an existing buffer: a fresh buffer per chunk costs more than the decoding. */
const nativeSetFromBase64 = (Uint8Array.prototype as unknown as { setFromBase64?: NativeSetFromBase64 }).setFromBase64;
/** Smallest transient buffer: a typical chunk fits, so it is allocated once. */
const MIN_TRANSIENT_BYTES = 64 * 1024;
let transient = new Uint8Array(0);

/** Byte count of a text of strict base64 shape (see `decodeBase64`), or -1. */
function decodedLength(text: string): number {
  const n = text.length;
  if (n % 4 !== 0) return -1;
  if (n === 0) return 0;
  const pad = text.charCodeAt(n - 1) === PAD ? (text.charCodeAt(n - 2) === PAD ? 2 : 1) : 0;
  return (n / 4) * 3 - pad;
}

/**
 * Strict base64: the length a multiple of four, padding only at the end, nothing but the
 * alphabet. Returns null for anything else.
 */
export function decodeBase64(text: string): Uint8Array | null {
  const expected = decodedLength(text);
  if (expected < 0) return null;
  if (expected === 0) return new Uint8Array(0);
  if (nativeFromBase64) {
    try {
      const out = nativeFromBase64(text, { lastChunkHandling: "strict" });
      // The native decoder skips white space; a shorter result means some was there.
      return out.length === expected ? out : null;
    } catch {
      return null;
    }
  }
  return decodeBase64InScript(text, (text.length / 4) * 3 - expected, expected);
}

/**
 * `decodeBase64` into a buffer that the next call reuses: the result is only valid until
 * then. For data that is decoded further at once, such as terminal output.
 */
export function decodeBase64Transient(text: string): Uint8Array | null {
  if (!nativeSetFromBase64) return decodeBase64(text);
  const expected = decodedLength(text);
  if (expected < 0) return null;
  if (transient.length < expected) transient = new Uint8Array(Math.max(expected, 2 * transient.length, MIN_TRANSIENT_BYTES));
  try {
    const { read, written } = nativeSetFromBase64.call(transient, text, { lastChunkHandling: "strict" });
    // White space is skipped by the native decoder: fewer bytes than the length promises.
    return read === text.length && written === expected ? transient.subarray(0, expected) : null;
  } catch {
    return null;
  }
}

/** One pass with a lookup table, for platforms without a native decoder. */
export function decodeBase64InScript(text: string, pad: number, expected: number): Uint8Array | null {
  const n = text.length;
  const out = new Uint8Array(expected);
  const full = pad === 0 ? n : n - 4;
  let o = 0;
  for (let i = 0; i < full; i += 4) {
    const a = sextet(text, i), b = sextet(text, i + 1), c = sextet(text, i + 2), d = sextet(text, i + 3);
    if ((a | b | c | d) < 0) return null;
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 0xff;
    out[o++] = v & 0xff;
  }
  if (pad > 0) {
    const a = sextet(text, n - 4), b = sextet(text, n - 3);
    const c = pad === 1 ? sextet(text, n - 2) : 0;
    if ((a | b | c) < 0) return null;
    const v = (a << 18) | (b << 12) | (c << 6);
    out[o++] = v >> 16;
    if (pad === 1) out[o] = (v >> 8) & 0xff;
  }
  return out;
}
