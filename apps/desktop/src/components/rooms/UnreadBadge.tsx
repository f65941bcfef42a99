import { badgeText } from "../../lib/conversation/roomSummary";

export function UnreadBadge({ count, hasMention }: { count: number; hasMention: boolean }) {
  const text = badgeText(count, hasMention);
  if (text === null) return null;
  return (
    <span className={`unread-badge${hasMention ? " mention" : ""}`} title={hasMention ? "有 @我的未读" : "未读"}>
      {text}
    </span>
  );
}
