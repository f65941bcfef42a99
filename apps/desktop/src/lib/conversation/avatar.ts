// Initials and shade of the round avatar.

export type AvatarSize = 24 | 32 | 40 | 64;

export const AVATAR_FONT_PX: Record<AvatarSize, number> = { 24: 10, 32: 12, 40: 14, 64: 22 };

/** Shades stay mid-grey so white initials read on every disc. */
const SHADE_BASE = 110;
const SHADE_RANGE = 80;

/** Grey level 110..189 derived from the seed's UTF-16 code units. */
export function hashShade(seed: string): number {
  let h = 0;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) | 0;
  // Math.abs on a double never overflows, so -2^31 gives 2^31.
  return SHADE_BASE + (Math.abs(h) % SHADE_RANGE);
}

/** The disc colour for a seed, as a CSS colour. */
export function hashColor(seed: string): string {
  const s = hashShade(seed);
  return `rgb(${s}, ${s}, ${s})`;
}

/** The first two code points of the trimmed text, upper-cased; "?" for an empty text. */
export function initials(text: string): string {
  const t = text.trim();
  if (t === "") return "?";
  return Array.from(t).slice(0, 2).join("").toUpperCase();
}
