import type { ApprovalRequest, ChatAttachment } from "../room/types";

/** One stored message. */
export interface StoredEvent {
  /** Local sequence number, assigned on insert; callers pass 0. */
  seq: number;
  /** Unique across the whole store. */
  blockId: string;
  /** The relay's number of the frame this event came from; none for own sends. */
  serverSeq: number | null;
  roomId: string;
  ts: number;
  /**
   * Sending device id: an account id, an anonymous device id, or the adapter id of an agent
   * run; "peer" for messages received without a named sender.
   */
  senderId: string;
  senderKind: "human" | "agent";
  type: "text" | "attachment" | "run" | "approval";
  body: StoredTextBody | StoredAttachmentBody | StoredRunBody | StoredApprovalBody;
  sig: string | null;
}

export interface StoredTextBody {
  content: string;
  mentions: string[];
}

export interface StoredAttachmentBody {
  /** The whole `chat-attachment` JSON text. */
  content: string;
  attachment: ChatAttachment;
}

/** An agent run as it last stood: its recent output, colours kept (see runArchive). */
export interface StoredRunBody {
  /** The last lines of the output. */
  content: string;
  run: {
    adapterId: string;
    invocationId: string;
    isComplete: boolean;
    eofReason?: string;
    stale?: boolean;
    /** Older output was left out to keep the record small. */
    truncated?: boolean;
  };
}

/** An approval request and how it was answered, if it was. */
export interface StoredApprovalBody {
  /** The prompt. */
  content: string;
  approval: ApprovalRequest;
  decision?: "approve" | "deny";
}

/** What this device holds of a room's relay traffic. */
export interface RoomSync {
  roomId: string;
  /** Highest relay number handled; a reconnection asks for what followed it. */
  highestSeq: number;
}

/** One room of the list. */
export interface StoredRoom {
  id: string;
  name: string;
  lastMsgId: string | null;
  /** At most 120 UTF-16 code units, cut by the writer. */
  lastMsgText: string | null;
  lastMsgTs: number | null;
  unread: number;
  hasMention: boolean;
  /** Largest local `seq` the user has seen in this room. */
  readCursor: number;
  joinedAt: number;
  pinned: boolean;
}

export interface ListEventsOptions {
  /** Only events with a larger `seq`. */
  since?: number;
  /** At most so many; 0 or absent means no limit. */
  limit?: number;
  /** Newest first. */
  descending?: boolean;
}

export interface SearchOptions {
  roomId?: string;
  limit?: number;
}

export interface Storage {
  appendEvent(event: StoredEvent): Promise<void>;
  /** Inserts the event, or replaces the one with the same `blockId`, which keeps its `seq`. */
  putEvent(event: StoredEvent): Promise<void>;
  /** The room's highest relay number held, or undefined for a room never numbered here. */
  getRoomSeq(roomId: string): Promise<number | undefined>;
  /**
   * Raises the room's highest relay number (never lowers it). Ordered after every event write
   * started before it, so the number never runs ahead of the events it covers.
   */
  raiseRoomSeq(roomId: string, seq: number): Promise<void>;
  listEvents(roomId: string, options?: ListEventsOptions): Promise<StoredEvent[]>;
  searchMessages(query: string, options?: SearchOptions): Promise<StoredEvent[]>;
  upsertRoom(room: StoredRoom): Promise<void>;
  listRooms(): Promise<StoredRoom[]>;
  getRoom(roomId: string): Promise<StoredRoom | undefined>;
  setReadCursor(roomId: string, seq: number): Promise<void>;
  deleteRoom(roomId: string): Promise<void>;
  deleteEventsOfRoom(roomId: string): Promise<void>;
  bumpRoomActivity(roomId: string, preview: string, ts: number, unreadDelta: number, mention: boolean): Promise<void>;
  getMeta(key: string): Promise<string | undefined>;
  setMeta(key: string, value: string): Promise<void>;
  close(): void;
}
