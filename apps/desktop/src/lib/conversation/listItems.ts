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
  invocationId?: string;
  isComplete?: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: ResizeAck;
}

export type ListItem =
  | { kind: "divider"; key: string; ts: number }
  | { kind: "approval"; key: string; msg: BubbleMessage; request: ApprovalRequest }
  | { kind: "terminal"; key: string; msg: BubbleMessage; invocationId: string; compact: boolean }
  | { kind: "bubble"; key: string; msg: BubbleMessage; compact: boolean };

/** Messages of one sender closer together than this fold into one run. */
export const COMPACT_GAP_MS = 180_000;

export function buildListItems(messages: readonly BubbleMessage[], cardsEnabled: boolean): ListItem[] {
  const items: ListItem[] = [];
  let lastTs: number | null = null;
  let lastSender: string | null = null;
  // The local day of lastTs; consecutive messages mostly share it, so few dates are computed.
  let day = { start: 0, end: 0 };
  for (const msg of messages) {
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
  return items;
}
