import { formatDivider } from "../../lib/conversation/time";

export function TimeDivider({ ts }: { ts: number }) {
  return (
    <div className="time-divider" role="separator">
      <span>{formatDivider(ts)}</span>
    </div>
  );
}
