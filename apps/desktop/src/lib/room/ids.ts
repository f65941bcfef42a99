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
