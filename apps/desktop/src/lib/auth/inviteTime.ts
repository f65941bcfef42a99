const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

/** Whole units of `unitMs` left, halves upward, never below 0. */
function roundedLeft(expiresAt: number, now: number, unitMs: number): number {
  return Math.max(0, Math.floor((expiresAt - now) / unitMs + 0.5));
}

export function daysLeft(expiresAt: number, now: number = Date.now()): number {
  return roundedLeft(expiresAt, now, DAY_MS);
}

/** "N 天后过期", or the hour form when less than half a day is left. */
export function expiryText(expiresAt: number, now: number = Date.now()): string {
  const d = daysLeft(expiresAt, now);
  if (d === 0) return `${roundedLeft(expiresAt, now, HOUR_MS)} 小时后过期`;
  return `${d} 天后过期`;
}
