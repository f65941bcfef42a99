import type { ChatAttachment } from "../room/types";

/** One stored message. */
export interface StoredEvent {
  /** Local sequence number, assigned on insert; callers pass 0. */
  seq: number;
  /** Unique across the whole store. */
  blockId: string;
  serverSeq: number | null;
  roomId: string;
  ts: number;
  /** Sending device id; "peer" for messages received over the relay. */
  senderId: string;
  senderKind: "human" | "agent";
  type: "text" | "attachment";
  body: StoredTextBody | StoredAttachmentBody;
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
  bumpRoomActivity(roomId: string, preview: string, ts: number, unreadDelta: number, mention: boolean): Promise<void>;
  getMeta(key: string): Promise<string | undefined>;
  setMeta(key: string, value: string): Promise<void>;
  close(): void;
}
