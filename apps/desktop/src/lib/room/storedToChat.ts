import type { StoredEvent } from "../storage/types";
import {
  isEchoedClientMessage,
  parseChatAttachment,
  parseLegacyOutputLine,
  parseSystemNotice,
} from "./relayMessages";
import { archivedToChat } from "./runArchive";
import type { ChatAttachment, ChatMessage } from "./types";

function storedAttachment(event: StoredEvent, content: string): ChatAttachment | null {
  const body = event.body as { attachment?: unknown };
  const a = body.attachment as Record<string, unknown> | undefined;
  if (
    typeof a === "object" &&
    a !== null &&
    typeof a.kind === "string" &&
    typeof a.name === "string" &&
    typeof a.mime === "string" &&
    typeof a.dataUrl === "string" &&
    typeof a.size === "number" &&
    // Only inline content is shown: an address of another kind could run or fetch something.
    a.dataUrl.startsWith("data:")
  ) {
    return a as unknown as ChatAttachment;
  }
  return parseChatAttachment(content);
}

/** A stored event as a conversation entry, or null for events that are not shown. */
export function storedToChat(event: StoredEvent, ownDevice: string): ChatMessage | null {
  if (event.type === "run" || event.type === "approval") return archivedToChat(event);
  const content = typeof event.body?.content === "string" ? event.body.content : "";
  // Older clients stored their own protocol messages and end markers as text.
  if (isEchoedClientMessage(content)) return null;
  const fromSelf = event.senderId === ownDevice ? { fromSelf: true } : {};
  const attachment = storedAttachment(event, content);
  if (attachment) {
    return {
      id: event.blockId,
      device: event.senderId,
      text: attachment.caption ?? "",
      receivedAt: event.ts,
      ...fromSelf,
      attachment,
    };
  }
  const notice = parseSystemNotice(content);
  if (notice !== null) {
    return { id: event.blockId, device: "system", text: notice, receivedAt: event.ts, isSystem: true };
  }
  const legacy = parseLegacyOutputLine(content);
  if (legacy) {
    if (legacy.isEnd) return null;
    return { id: event.blockId, device: legacy.adapterId, text: legacy.output, receivedAt: event.ts, isAgent: true };
  }
  return { id: event.blockId, device: event.senderId, text: content, receivedAt: event.ts, ...fromSelf };
}
