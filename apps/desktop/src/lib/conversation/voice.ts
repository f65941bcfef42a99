// Time text and seeking of the voice player.

/** "m:ss"; anything not finite or negative reads "0:00". */
export function formatVoiceTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The position a press at `x` on the bar seeks to, or null while the duration is unknown. */
export function seekPosition(x: number, barLeft: number, barWidth: number, duration: number): number | null {
  if (!(duration > 0) || !Number.isFinite(duration) || barWidth <= 0) return null;
  const ratio = Math.min(1, Math.max(0, (x - barLeft) / barWidth));
  return ratio * duration;
}

/** Share of the bar filled, 0..1. */
export function progressRatio(position: number, duration: number): number {
  if (!(duration > 0) || !Number.isFinite(duration)) return 0;
  return Math.min(1, Math.max(0, position / duration));
}
