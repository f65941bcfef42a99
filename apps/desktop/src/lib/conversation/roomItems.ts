// What the room page derives from the session: list items, mention candidates, the device id.
import type { ChatMessage } from "../room/types";
import type { BubbleMessage } from "./listItems";

/** Mentions that every room offers, whatever the room's messages show. */
export const DEFAULT_MENTIONS = ["echo", "claude", "codex"];

/** Senders named like agents are drawn as agents even when the session did not mark them. */
export function looksLikeAgent(device: string): boolean {
  return device === "ai" || device.endsWith("-agent");
}

export function toBubbleMessage(m: ChatMessage): BubbleMessage {
  return {
    id: m.id,
    device: m.device,
    text: m.text,
    ts: m.receivedAt,
    fromSelf: m.fromSelf,
    isSystem: m.isSystem,
    isAgent: m.isAgent ?? looksLikeAgent(m.device),
    attachment: m.attachment,
    approvalRequest: m.approvalRequest,
    approvalDecision: m.approvalDecision,
    invocationId: m.invocationId,
    startedHere: m.startedHere,
    isComplete: m.isComplete,
    eofReason: m.eofReason,
    stale: m.stale,
    resizeAck: m.resizeAck,
    delivery: m.delivery,
  };
}

/** Adapter ids seen in the room plus the defaults, without duplicates, in code unit order. */
export function mentionCandidates(messages: readonly ChatMessage[]): string[] {
  const ids = new Set(DEFAULT_MENTIONS);
  for (const m of messages) {
    if (m.isAgent && m.device !== "") ids.add(m.device);
    if (m.approvalRequest && typeof m.approvalRequest.adapter_id === "string") ids.add(m.approvalRequest.adapter_id);
  }
  return [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export const DEVICE_ID_KEY = "tessary.deviceId";
/** Random base-36 characters of an anonymous device id. */
const ANON_ID_CHARS = 6;

function randomBase36(n: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(n));
  return Array.from(bytes, (b) => (b % 36).toString(36)).join("");
}

/** The anonymous device id of this browser profile, made and kept on first use. */
export function anonymousDeviceId(store: Pick<globalThis.Storage, "getItem" | "setItem"> = localStorage): string {
  try {
    const held = store.getItem(DEVICE_ID_KEY);
    if (held) return held;
  } catch {
    // An unreadable store gets a fresh id for this page.
  }
  const id = `anon-${randomBase36(ANON_ID_CHARS)}`;
  try {
    store.setItem(DEVICE_ID_KEY, id);
  } catch {
    // Kept for this page only.
  }
  return id;
}

/** The device under which this client joins: the `device` query, else the account, else the anonymous id. */
export function chooseDeviceId(search: string, userId: string | null | undefined, anonymous: () => string): string {
  const fromQuery = new URLSearchParams(search).get("device");
  if (fromQuery) return fromQuery;
  if (userId) return userId;
  return anonymous();
}
