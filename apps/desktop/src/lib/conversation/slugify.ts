// Room ids made from the names users type.

/** Room ids stay short enough for addresses and the relay query. */
export const SLUG_MAX_UNITS = 32;

/** ASCII letters, digits, "_" and the common CJK ideographs are kept; every other run becomes one "-". */
const NOT_SLUG_CHARS = /[^a-z0-9_\u4e00-\u9fa5]+/g;

/** The id of a new room named `name`; "room-" and the time in base 36 when nothing usable is left. */
export function slugify(name: string, now: number = Date.now()): string {
  const slug = name
    .trim()
    .toLowerCase()
    .replace(NOT_SLUG_CHARS, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, SLUG_MAX_UNITS);
  return slug === "" ? `room-${now.toString(36)}` : slug;
}

/** Suffix that separates a new room from an existing one with the same slug. */
export function collisionSuffix(now: number = Date.now()): string {
  return `-${now.toString(36).slice(-4)}`;
}
