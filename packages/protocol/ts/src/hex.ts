/** Two lower-case hex digits per byte, no separators. */
export function bytesToHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

const HEX_PAIR = /^[0-9a-fA-F]{2}$/;

/** Two hex digits (either case) per byte; throws "odd hex length" or "invalid hex digit". */
export function hexToBytes(hex: string): Uint8Array {
  if (hex.length % 2 !== 0) throw new Error("odd hex length");
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) {
    const pair = hex.slice(2 * i, 2 * i + 2);
    if (!HEX_PAIR.test(pair)) throw new Error("invalid hex digit");
    out[i] = parseInt(pair, 16);
  }
  return out;
}
