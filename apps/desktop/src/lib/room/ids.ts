const RANDOM_CHARS = 6;

function randomBase36(count: number): string {
  const bytes = new Uint8Array(count);
  crypto.getRandomValues(bytes);
  let out = "";
  for (const b of bytes) out += (b % 36).toString(36);
  return out;
}

/** Id of a chat message or attachment: prefix, time in base 36, six random characters. */
export function makeBlockId(prefix: "local_" | "remote_", now: number): string {
  return `${prefix}${now.toString(36)}_${randomBase36(RANDOM_CHARS)}`;
}

/** Longest room id the relay takes, in UTF-8 bytes. */
export const MAX_ROOM_ID_BYTES = 128;

/**
 * Why the relay would refuse this room id, or null when it takes it: it wants 1 to 128 bytes
 * of UTF-8 without control characters, and refuses the connection otherwise.
 */
export function roomIdProblem(roomId: string): string | null {
  if (roomId === "") return "房间名不能为空。";
  if (new TextEncoder().encode(roomId).length > MAX_ROOM_ID_BYTES) return `房间名太长：最多 ${MAX_ROOM_ID_BYTES} 字节。`;
  if (hasControlOrLoneSurrogate(roomId)) return "房间名含有不允许的字符（控制字符）。";
  return null;
}

/** Lone surrogates count too: they would not survive UTF-8 encoding unchanged. */
function hasControlOrLoneSurrogate(text: string): boolean {
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c === 0x7f) return true;
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return true;
      i += 1;
    } else if (c >= 0xdc00 && c <= 0xdfff) return true;
  }
  return false;
}
