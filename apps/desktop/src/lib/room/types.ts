// Shared records of an open room: what the conversation view, the composer and the
// agent views draw and send. The engine in this folder produces them.

/**
 * Connection state of the relay socket. `refused`: the relay closed the connection because
 * this account (or an anonymous device) may not enter the room; nothing is retried.
 */
export type WsStatus = "connecting" | "open" | "reconnecting" | "closed" | "refused";

interface AttachmentCommon {
  name: string;
  mime: string;
  /** The content as a "data:" URL (base64 form). */
  dataUrl: string;
  /** Size of the content in bytes. */
  size: number;
  caption?: string;
}

export interface ImageAttachment extends AttachmentCommon {
  kind: "image";
}

export interface AudioAttachment extends AttachmentCommon {
  kind: "audio";
  durationMs?: number;
}

export interface HtmlAttachment extends AttachmentCommon {
  kind: "html";
  mime: "text/html";
}

/** An image, voice clip or HTML file carried inline as a data URL. */
export type ChatAttachment = ImageAttachment | AudioAttachment | HtmlAttachment;

/** The seven fields of an `approval-request` frame, as received. */
export interface ApprovalRequest {
  invocation_id: string;
  caller_user_id: string;
  room_id: string;
  adapter_id: string;
  prompt: string;
  prompt_sha256: string;
  expires_at: number;
}

export interface ResizeAck {
  cols: number;
  rows: number;
}

/** One entry of the displayed conversation. */
export interface ChatMessage {
  id: string;
  /**
   * Own device id; the sender's device id (an account id for proven senders) when the relay
   * names it, else "peer"; "system"; an adapter id; or the stored sender id for history.
   */
  device: string;
  text: string;
  receivedAt: number;
  fromSelf?: boolean;
  isSystem?: boolean;
  isAgent?: boolean;
  approvalRequest?: ApprovalRequest;
  /** How the caller answered the approval request, once the room has seen the answer. */
  approvalDecision?: "approve" | "deny";
  /** Set on the one entry that aggregates an agent invocation's output. */
  invocationId?: string;
  /** The invocation was started from this window: its terminal may take the keyboard when shown. */
  startedHere?: boolean;
  isComplete?: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: ResizeAck;
  attachment?: ChatAttachment;
  /** An own message not yet known to be delivered: waiting to go out, or refused by the relay. */
  delivery?: "pending" | "failed";
}

/** Another connection in the room. */
export interface Peer {
  conn_id: number;
  device_id: string;
}

/** Receives the text decoded from each new output chunk of one invocation. */
export type AgentOutputListener = (text: string) => void;

/** What an open room offers the screens. */
export interface UseRoomResult {
  messages: ChatMessage[];
  peers: Peer[];
  status: WsStatus;
  send: (text: string) => void;
  /** False when the attachment is too big for one relay frame: nothing is shown or sent. */
  sendAttachment: (attachment: ChatAttachment) => boolean;
  sendRaw: (text: string) => void;
  /** Sends a refused own message again. */
  retrySend: (id: string) => void;
  /** Removes a refused (or still waiting) own message from the outbox, the store and the conversation. */
  discardSend: (id: string) => void;
  /**
   * Streams an invocation's output as it arrives, so a terminal can write each chunk
   * without waiting for the conversation list to be redrawn. The listener gets only
   * text decoded after it subscribed; `messages` holds the whole text so far.
   * Returns the operation that removes the listener.
   */
  subscribeAgentOutput: (invocationId: string, listener: AgentOutputListener) => () => void;
}

/** The parts of the signed-in account that mention detection reads (`AuthUser` fits). */
export interface RoomUser {
  id: string;
  username?: string | null;
  display_name?: string | null;
}

/** How the room proves an account device id to the relay. */
export interface RoomAuth {
  /** The current session token, read at every connection attempt. */
  getSessionToken: () => string | null | undefined;
}
