import { readPref, writePref } from "./prefs";

export type RoomNotifyMode = "all" | "mentions" | "muted";

export const ROOM_PREFS_KEY = "tessary.notify.room-prefs";

type StoredModes = Record<string, "mentions" | "muted">;

function readModes(): StoredModes {
  // No prototype: a room id such as "__proto__" stays an ordinary entry.
  const out: StoredModes = Object.create(null);
  const raw = readPref(ROOM_PREFS_KEY);
  if (raw === null) return out;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return out;
    for (const [room, mode] of Object.entries(parsed)) {
      if (mode === "mentions" || mode === "muted") out[room] = mode;
    }
    return out;
  } catch {
    return out;
  }
}

export function getRoomNotifyMode(roomId: string): RoomNotifyMode {
  const modes = readModes();
  return Object.hasOwn(modes, roomId) ? modes[roomId]! : "all";
}

export function setRoomNotifyMode(roomId: string, mode: RoomNotifyMode): void {
  const modes = readModes();
  if (mode === "all") delete modes[roomId];
  else modes[roomId] = mode;
  writePref(ROOM_PREFS_KEY, JSON.stringify(modes));
}
