// Time texts of the conversation view: the room card's time, the bubble's clock and the day divider.

export const DAY_MS = 86_400_000;

const pad2 = (n: number) => String(n).padStart(2, "0");

function startOfDay(ts: number): number {
  const d = new Date(ts);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Local hours and minutes, 24-hour clock: "09:05". */
export function formatClock(ts: number): string {
  const d = new Date(ts);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Start of the local day of `ts` and start of the next one (23 or 25 hours later across a clock change). */
export function dayBounds(ts: number): { start: number; end: number } {
  const d = new Date(ts);
  return {
    start: new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime(),
    end: new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime(),
  };
}

/** Whether two timestamps fall on the same local calendar day. */
export function sameDay(a: number, b: number): boolean {
  return startOfDay(a) === startOfDay(b);
}

/**
 * The time text of a room card: the clock for today, "N天前" within a week, else "M/D".
 * An earlier day less than 24 hours back counts as "昨天" rather than "0天前".
 */
export function formatTs(ts: number, now: number = Date.now()): string {
  if (sameDay(ts, now)) return formatClock(ts);
  const days = Math.floor((now - ts) / DAY_MS);
  if (days < 1 && ts < now) return "昨天";
  if (days >= 0 && days < 7) return `${days}天前`;
  const d = new Date(ts);
  return `${d.getMonth() + 1}/${d.getDate()}`;
}

const WEEKDAYS = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];

/** The label of a day divider: "今天", "昨天", a weekday within the last week (or a future day), else "M月D日". */
export function formatDivider(ts: number, now: number = Date.now()): string {
  // Rounded so that a daylight-saving day still counts as one.
  const diff = Math.round((startOfDay(now) - startOfDay(ts)) / DAY_MS);
  if (diff === 0) return "今天";
  if (diff === 1) return "昨天";
  const d = new Date(ts);
  if (diff < 7) return WEEKDAYS[d.getDay()]!;
  return `${d.getMonth() + 1}月${d.getDate()}日`;
}
