import { readPref, writePref } from "./prefs";

export type RoomNotifyMode = "all" | "mentions" | "muted";

export const ROOM_PREFS_KEY = "tessary.notify.room-prefs";

type StoredModes = Record<string, "mentions" | "muted">;

function readModes(): StoredModes {
  const raw = readPref(ROOM_PREFS_KEY);
  if (raw === null) return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    const out: StoredModes = {};
    for (const [room, mode] of Object.entries(parsed)) {
      if (mode === "mentions" || mode === "muted") out[room] = mode;
    }
    return out;
  } catch {
    return {};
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
