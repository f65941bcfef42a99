// What the room list shows of each stored room.
import type { StoredRoom } from "../storage/types";
import { formatTs } from "./time";

export interface RoomSummary {
  id: string;
  name: string;
  lastMessage: string;
  lastTs: string;
  unread: number;
  hasMention: boolean;
}

export const NO_MESSAGE_TEXT = "（暂无消息）";
export const NO_TIME_TEXT = "—";

export function toRoomSummary(room: StoredRoom, now: number = Date.now()): RoomSummary {
  return {
    id: room.id,
    name: room.name,
    lastMessage: room.lastMsgText ?? NO_MESSAGE_TEXT,
    lastTs: room.lastMsgTs ? formatTs(room.lastMsgTs, now) : NO_TIME_TEXT,
    unread: room.unread,
    hasMention: room.hasMention,
  };
}

/** Newest activity first; the store lists by id, and the stable sort keeps that order among equal times. */
export function sortRooms(rooms: readonly StoredRoom[]): StoredRoom[] {
  return [...rooms].sort((a, b) => (b.lastMsgTs ?? 0) - (a.lastMsgTs ?? 0));
}

/** A new, empty room record. */
export function newRoom(id: string, name: string, now: number = Date.now()): StoredRoom {
  return {
    id,
    name,
    lastMsgId: null,
    lastMsgText: null,
    lastMsgTs: null,
    unread: 0,
    hasMention: false,
    readCursor: 0,
    joinedAt: now,
    pinned: false,
  };
}

/** The room after its history has been cleared. */
export function clearedRoom(room: StoredRoom): StoredRoom {
  return { ...room, lastMsgId: null, lastMsgText: null, lastMsgTs: null, unread: 0, hasMention: false, readCursor: 0 };
}

/** A count above this shows "99+". */
export const BADGE_MAX_COUNT = 99;

/** The badge text, or null when no badge is shown. */
export function badgeText(count: number, hasMention: boolean): string | null {
  if (count > BADGE_MAX_COUNT) return `${BADGE_MAX_COUNT}+`;
  if (count > 0) return String(count);
  return hasMention ? "@" : null;
}
