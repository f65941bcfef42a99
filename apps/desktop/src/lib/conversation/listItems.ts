// The rows of the message list: day dividers, approval cards, terminal blocks and bubbles,
// with the compact flag that folds consecutive messages of one sender into a run.
import type { ApprovalRequest, ChatAttachment, ResizeAck } from "../room/types";
import { dayBounds } from "./time";

/** One message as the list draws it. */
export interface BubbleMessage {
  id: string;
  device: string;
  text: string;
  ts: number;
  fromSelf?: boolean;
  isSystem?: boolean;
  isAgent?: boolean;
  attachment?: ChatAttachment;
  approvalRequest?: ApprovalRequest;
  approvalDecision?: "approve" | "deny";
  invocationId?: string;
  startedHere?: boolean;
  isComplete?: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: ResizeAck;
  delivery?: "pending" | "failed";
}

export type ListItem =
  | { kind: "divider"; key: string; ts: number }
  | { kind: "approval"; key: string; msg: BubbleMessage; request: ApprovalRequest }
  | { kind: "terminal"; key: string; msg: BubbleMessage; invocationId: string; compact: boolean }
  | { kind: "bubble"; key: string; msg: BubbleMessage; compact: boolean };

/** Messages of one sender closer together than this fold into one run. */
export const COMPACT_GAP_MS = 180_000;

/** A finished walk over a message list, kept so that appended messages continue it. */
export interface ListBuild {
  messages: readonly BubbleMessage[];
  cardsEnabled: boolean;
  items: ListItem[];
  lastTs: number | null;
  lastSender: string | null;
  /** The local day of lastTs; consecutive messages mostly share it, so few dates are computed. */
  day: { start: number; end: number };
}

/** Whether `next` starts with exactly the message objects of `prev`. */
function extendsList(prev: readonly BubbleMessage[], next: readonly BubbleMessage[]): boolean {
  if (next.length < prev.length) return false;
  for (let i = 0; i < prev.length; i++) if (prev[i] !== next[i]) return false;
  return true;
}

/**
 * The rows for `messages`. When they are `prev`'s messages with more appended (the common
 * case: a message arrives), only the new ones are walked; any other change walks them all.
 */
export function extendListItems(prev: ListBuild | null, messages: readonly BubbleMessage[], cardsEnabled: boolean): ListBuild {
  const resume = prev !== null && prev.cardsEnabled === cardsEnabled && extendsList(prev.messages, messages);
  const items: ListItem[] = resume ? prev.items.slice() : [];
  let lastTs = resume ? prev.lastTs : null;
  let lastSender = resume ? prev.lastSender : null;
  let day = resume ? prev.day : { start: 0, end: 0 };
  for (let i = resume ? prev.messages.length : 0; i < messages.length; i++) {
    const msg = messages[i]!;
    if (lastTs === null || msg.ts < day.start || msg.ts >= day.end) {
      items.push({ kind: "divider", key: `day-${msg.id}`, ts: msg.ts });
      lastSender = null;
      day = dayBounds(msg.ts);
    }
    if (msg.approvalRequest && cardsEnabled) {
      items.push({ kind: "approval", key: msg.id, msg, request: msg.approvalRequest });
      lastTs = msg.ts;
      lastSender = null;
      continue;
    }
    // Measured from the previous item; out-of-order (negative) gaps also count as compact.
    const compact = lastSender === msg.device && lastTs !== null && msg.ts - lastTs < COMPACT_GAP_MS;
    if (msg.invocationId !== undefined) {
      items.push({ kind: "terminal", key: msg.id, msg, invocationId: msg.invocationId, compact });
    } else {
      items.push({ kind: "bubble", key: msg.id, msg, compact });
    }
    lastTs = msg.ts;
    lastSender = msg.device;
  }
  return { messages, cardsEnabled, items, lastTs, lastSender, day };
}

export function buildListItems(messages: readonly BubbleMessage[], cardsEnabled: boolean): ListItem[] {
  return extendListItems(null, messages, cardsEnabled).items;
}
