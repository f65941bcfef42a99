// Finds stored messages by their shown text, newest first, a page at a time, so that a
// long history shows its newest hits while the older part is still being read.
import { storedToChat } from "../room/storedToChat";
import type { Storage, StoredEvent } from "../storage/types";

/** The first page is small so the first hits show quickly; later pages amortise the reads. */
export const FIRST_PAGE_EVENTS = 500;
export const PAGE_EVENTS = 5000;
/** Hits kept for one query: the newest ones. Older matches are seldom wanted and cost rows. */
export const MAX_HITS = 200;

export interface SearchHit {
  blockId: string;
  roomId: string;
  senderId: string;
  ts: number;
  /** The text searched and shown: the message as the conversation draws it. */
  text: string;
  /** Where the first match begins in `text`, and its length (0 when it cannot be placed). */
  matchAt: number;
  matchLength: number;
}

export type ScanEnd = "complete" | "limited" | "aborted";

export interface ScanOptions {
  roomId?: string;
  signal?: AbortSignal;
  maxHits?: number;
  /** Called with each page's hits, newest first, as soon as that page has been read. */
  onHits: (hits: SearchHit[]) => void;
}

/** The query as it is compared: without surrounding white space, in lower case. */
export function normaliseQuery(query: string): string {
  return query.trim().toLowerCase();
}

/**
 * The text a stored event is found by: what the conversation shows for it. Attachments are
 * found by file name and caption, not by their encoded content; protocol messages that the
 * conversation hides are not found at all.
 */
export function searchableText(event: StoredEvent): string | null {
  const msg = storedToChat(event, "");
  if (!msg) return null;
  if (msg.attachment) return msg.attachment.caption ? `${msg.attachment.name} ${msg.attachment.caption}` : msg.attachment.name;
  return msg.text;
}

/** Where `needle` (already normalised) first occurs in `text`, ignoring case; null when it does not. */
export function findMatch(text: string, needle: string): { at: number; length: number } | null {
  if (needle === "") return null;
  const lowered = text.toLowerCase();
  const at = lowered.indexOf(needle);
  if (at < 0) return null;
  // Lower-casing can change the length of a few characters; then the place is not known.
  if (lowered.length !== text.length) return { at: 0, length: 0 };
  return { at, length: needle.length };
}

export function matchEvent(event: StoredEvent, needle: string): SearchHit | null {
  // Plain chat text is shown as stored (or, for old agent output lines, a part of it): a text
  // that does not hold the query needs no further reading. JSON forms may escape characters.
  const content = event.body?.content;
  if (event.type === "text" && typeof content === "string" && !content.startsWith("{") && !content.toLowerCase().includes(needle)) return null;
  const text = searchableText(event);
  if (text === null) return null;
  const match = findMatch(text, needle);
  if (!match) return null;
  return {
    blockId: event.blockId,
    roomId: event.roomId,
    senderId: event.senderId,
    ts: event.ts,
    text,
    matchAt: match.at,
    matchLength: match.length,
  };
}

/**
 * Walks the stored events newest first (only `roomId`'s when given) and reports hits page by
 * page. Stops at `maxHits`, or at the next page boundary once `signal` is aborted.
 */
export async function scanMessages(storage: Storage, query: string, options: ScanOptions): Promise<ScanEnd> {
  const needle = normaliseQuery(query);
  if (needle === "") return "complete";
  const maxHits = options.maxHits ?? MAX_HITS;
  let found = 0;
  let before: number | undefined;
  let pageSize = FIRST_PAGE_EVENTS;
  for (;;) {
    if (options.signal?.aborted) return "aborted";
    const page = await storage.scanEventsPage({
      ...(options.roomId !== undefined ? { roomId: options.roomId } : {}),
      ...(before !== undefined ? { before } : {}),
      maxEvents: pageSize,
    });
    if (options.signal?.aborted) return "aborted";
    const hits: SearchHit[] = [];
    for (const event of page.events) {
      const hit = matchEvent(event, needle);
      if (!hit) continue;
      hits.push(hit);
      if (found + hits.length >= maxHits) break;
    }
    found += hits.length;
    if (hits.length > 0) options.onHits(hits);
    if (found >= maxHits) return "limited";
    if (page.next === null) return "complete";
    before = page.next;
    pageSize = PAGE_EVENTS;
  }
}
