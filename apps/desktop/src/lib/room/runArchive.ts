// Agent runs and approval requests as the chat store keeps them, so that re-entering a room
// shows them as they ended. A run keeps only its recent output: the last lines, with the
// colour that was in force where the kept part begins.
import type { StoredApprovalBody, StoredEvent, StoredRunBody } from "../storage/types";
import type { ApprovalRequest, ChatMessage } from "./types";

/** Lines of a run's output that are kept. */
export const RUN_KEEP_LINES = 1000;
/** Characters kept at most, for output that is one endless line (progress bars, full-screen programs). */
export const RUN_KEEP_CHARS = 256 * 1024;

/** Select graphic rendition: colours and text styles. */
// eslint-disable-next-line no-control-regex -- terminal output is matched on its escape character
const SGR = /\x1b\[[0-9;:]*m/g;
/** A reset: "ESC[m" or "ESC[0m" (also "ESC[00m"). */
// eslint-disable-next-line no-control-regex -- as above
const isReset = (sgr: string) => /^\x1b\[0*m$/.test(sgr);

/** Distinct style sequences carried over at most: later ones override earlier ones anyway. */
const MAX_CARRIED_STYLES = 16;

/** Where the last reset of `text` begins, or 0: nothing before it is in force at the end. */
function lastReset(text: string): number {
  for (let i = text.lastIndexOf("\x1b["); i >= 0; i = i > 0 ? text.lastIndexOf("\x1b[", i - 1) : -1) {
    let j = i + 2;
    while (text.charCodeAt(j) === 48) j++; // "0"
    if (text.charCodeAt(j) === 109) return i; // "m"
  }
  return 0;
}

/** The styles in force at the end of `text`: the distinct SGR sequences since its last reset, latest last. */
function stylesAtEnd(text: string): string {
  let since = new Set<string>();
  // Coloured output resets often: only the stretch after the last reset needs reading.
  for (const m of text.slice(lastReset(text)).matchAll(SGR)) {
    if (isReset(m[0])) since = new Set();
    else {
      since.delete(m[0]);
      since.add(m[0]);
    }
  }
  return [...since].slice(-MAX_CARRIED_STYLES).join("");
}

/**
 * The output cut to its last RUN_KEEP_LINES lines (and RUN_KEEP_CHARS characters), led by
 * the styles that the dropped part left in force, so the kept lines keep their colours.
 */
export function compactOutput(text: string): { text: string; truncated: boolean } {
  let start = 0;
  let lines = 0;
  // A final line break ends the last line; it does not begin another.
  const last = text.endsWith("\n") ? text.length - 2 : text.length - 1;
  for (let i = last < 0 ? -1 : text.lastIndexOf("\n", last); i >= 0; i = i > 0 ? text.lastIndexOf("\n", i - 1) : -1) {
    if (++lines === RUN_KEEP_LINES) {
      // The newline ending the line before the kept ones: keep what follows it.
      start = i + 1;
      break;
    }
  }
  start = Math.max(start, text.length - RUN_KEEP_CHARS);
  // Never cut a surrogate pair or an escape sequence in two.
  if (start > 0 && start < text.length && /[\uDC00-\uDFFF]/.test(text[start]!)) start += 1;
  const escape = text.lastIndexOf("\x1b", start - 1);
  if (start > 0 && escape >= 0 && start - escape < 32 && !/[\x40-\x7e]/.test(text.slice(escape + 2, start))) {
    const end = text.slice(escape + 2).search(/[\x40-\x7e]/);
    if (end >= 0) start = escape + 2 + end + 1;
  }
  if (start <= 0) return { text, truncated: false };
  return { text: stylesAtEnd(text.slice(0, start)) + text.slice(start), truncated: true };
}

/** Line feeds in `text`. */
function lineFeeds(text: string): number {
  let n = 0;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

/** A run's output as an open room keeps it in memory, with its line count so far. */
export interface KeptOutput {
  text: string;
  lines: number;
}

/**
 * Cuts kept output back to its stored form (`compactOutput`) once it passes twice that
 * bound, so a run holds at most 2 × RUN_KEEP_LINES lines and 2 × RUN_KEEP_CHARS characters
 * (plus the last piece) however long it runs, and the cutting costs little per character.
 */
function bounded(kept: KeptOutput): KeptOutput {
  if (kept.lines <= 2 * RUN_KEEP_LINES && kept.text.length <= 2 * RUN_KEEP_CHARS) return kept;
  const { text } = compactOutput(kept.text);
  return { text, lines: lineFeeds(text) };
}

/** Output from elsewhere (the store, a first piece) in its kept form. */
export function keepOutput(text: string): KeptOutput {
  return bounded({ text, lines: lineFeeds(text) });
}

/** Kept output with one more piece. */
export function appendKept(kept: KeptOutput, piece: string): KeptOutput {
  return bounded({ text: kept.text + piece, lines: kept.lines + lineFeeds(piece) });
}

/**
 * Stored ids of runs and approval requests: unique across the whole store, while an
 * invocation id is only known to be unique within its room.
 */
export const runBlockId = (roomId: string, invocationId: string) => `agent_${invocationId}_${roomId}`;
export const approvalBlockId = (roomId: string, invocationId: string) => `appr_${invocationId}_${roomId}`;

/** The stored form of an invocation entry. */
export function runEvent(roomId: string, entry: ChatMessage): StoredEvent {
  const { text, truncated } = compactOutput(entry.text);
  const body: StoredRunBody = {
    content: text,
    run: {
      adapterId: entry.device,
      invocationId: entry.invocationId!,
      isComplete: entry.isComplete ?? false,
      ...(entry.eofReason !== undefined ? { eofReason: entry.eofReason } : {}),
      ...(entry.stale ? { stale: true } : {}),
      ...(truncated ? { truncated: true } : {}),
    },
  };
  return {
    seq: 0,
    blockId: runBlockId(roomId, entry.invocationId!),
    serverSeq: null,
    roomId,
    ts: entry.receivedAt,
    senderId: entry.device,
    senderKind: "agent",
    type: "run",
    body,
    sig: null,
  };
}

/** The stored form of an approval request entry. */
export function approvalEvent(roomId: string, entry: ChatMessage & { approvalRequest: ApprovalRequest }): StoredEvent {
  const body: StoredApprovalBody = {
    content: entry.approvalRequest.prompt,
    approval: entry.approvalRequest,
    ...(entry.approvalDecision ? { decision: entry.approvalDecision } : {}),
  };
  return {
    seq: 0,
    blockId: approvalBlockId(roomId, entry.approvalRequest.invocation_id),
    serverSeq: null,
    roomId,
    ts: entry.receivedAt,
    senderId: entry.device,
    senderKind: "agent",
    type: "approval",
    body,
    sig: null,
  };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

/** A stored run or approval as a conversation entry; null for other events or a damaged record. */
export function archivedToChat(event: StoredEvent): ChatMessage | null {
  const body = event.body as unknown as Record<string, unknown>;
  if (event.type === "run") {
    const run = body.run;
    if (!isObject(run) || typeof run.adapterId !== "string" || typeof run.invocationId !== "string") return null;
    return {
      id: event.blockId,
      device: run.adapterId,
      text: typeof body.content === "string" ? body.content : "",
      receivedAt: event.ts,
      isAgent: true,
      invocationId: run.invocationId,
      isComplete: run.isComplete === true,
      ...(typeof run.eofReason === "string" ? { eofReason: run.eofReason } : {}),
      ...(run.stale === true ? { stale: true } : {}),
    };
  }
  if (event.type === "approval") {
    const request = body.approval;
    if (!isObject(request) || typeof request.invocation_id !== "string") return null;
    const approvalRequest = request as unknown as ApprovalRequest;
    const decision = body.decision === "approve" || body.decision === "deny" ? body.decision : undefined;
    return {
      id: event.blockId,
      device: event.senderId,
      text: approvalRequest.prompt,
      receivedAt: event.ts,
      approvalRequest,
      ...(decision ? { approvalDecision: decision } : {}),
    };
  }
  return null;
}
