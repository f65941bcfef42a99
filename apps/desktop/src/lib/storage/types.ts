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
  /** The last lines of the output; empty where a read left it out (`withoutFinishedRunOutput`). */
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

/** Where an own message stands on its way to the relay. */
export type OutboxState = "pending" | "sent" | "failed";

/**
 * An own message on its way to the relay, kept until the relay is known to have it. `sent`:
 * handed to an open connection, not yet seen in a replay; `failed`: refused, kept for a retry.
 */
export interface OutboxEntry {
  /** Order of sending, assigned on insert; absent before. */
  id?: number;
  roomId: string;
  deviceId: string;
  /** The stored event that shows the message. */
  blockId: string;
  /** The frame text exactly as it goes out. */
  frame: string;
  queuedAt: number;
  state: OutboxState;
  /** The relay's highest number known when the entry was made, if any. */
  afterSeq: number | null;
  /**
   * The relay's number for the connection the frame was last handed to; null or absent while
   * it was never handed on a numbered connection (entries of older clients have none).
   */
  connId?: number | null;
}

export interface ListEventsOptions {
  /** Only events with a larger `seq`. */
  since?: number;
  /** At most so many; 0 or absent means no limit. */
  limit?: number;
  /** Newest first. */
  descending?: boolean;
  /**
   * Finished runs come without their output (`content` is empty): a room of a day's runs opens
   * without reading output that no terminal draws yet. `getEvent` reads it when one does.
   */
  withoutFinishedRunOutput?: boolean;
}

export interface SearchOptions {
  roomId?: string;
  limit?: number;
}

export interface ScanPageOptions {
  /** Only this room; every room when absent. */
  roomId?: string;
  /** Only events with a smaller `seq`; the newest event first when absent. */
  before?: number;
  /** Stop once at least so many events are read (a page may hold a few more). */
  maxEvents: number;
}

/** One page of a newest-first walk over the stored events. */
export interface ScanPage {
  /** Newest first. */
  events: StoredEvent[];
  /** `before` for the next page, or null when the walk has reached the oldest event. */
  next: number | null;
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
  /** Reads events newest first, one page at a time, so a long walk can show what it found so far. */
  scanEventsPage(options: ScanPageOptions): Promise<ScanPage>;
  upsertRoom(room: StoredRoom): Promise<void>;
  listRooms(): Promise<StoredRoom[]>;
  getRoom(roomId: string): Promise<StoredRoom | undefined>;
  setReadCursor(roomId: string, seq: number): Promise<void>;
  deleteRoom(roomId: string): Promise<void>;
  deleteEventsOfRoom(roomId: string): Promise<void>;
  /** The event with this `blockId`, if there is one. */
  getEvent(blockId: string): Promise<StoredEvent | undefined>;
  /** Removes one event by its `blockId`; nothing happens when there is none. */
  deleteEvent(blockId: string): Promise<void>;
  bumpRoomActivity(roomId: string, preview: string, ts: number, unreadDelta: number, mention: boolean): Promise<void>;
  /** Stores a new entry; resolves with its id. */
  addOutboxEntry(entry: OutboxEntry): Promise<number>;
  /** A room's entries, oldest first. */
  listOutbox(roomId: string): Promise<OutboxEntry[]>;
  putOutboxEntry(entry: OutboxEntry & { id: number }): Promise<void>;
  deleteOutboxEntry(id: number): Promise<void>;
  getMeta(key: string): Promise<string | undefined>;
  setMeta(key: string, value: string): Promise<void>;
  close(): void;
}
