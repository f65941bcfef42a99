import { memo, useContext } from "react";
import type { BubbleMessage } from "../../lib/conversation/listItems";
import { formatClock } from "../../lib/conversation/time";
import { personName, useProfile } from "../../lib/people/profileCache";
import { AttachmentView } from "./AttachmentView";
import { Avatar } from "./Avatar";
import { DeliveryActionsContext } from "./deliveryActions";
import "../../styles/offline.css";

export interface MessageBubbleProps {
  msg: BubbleMessage;
  compact: boolean;
}

function Body({ msg }: { msg: BubbleMessage }) {
  if (!msg.attachment) return <div className="bubble-body">{msg.text}</div>;
  return (
    <div className="bubble-body has-attachment">
      <AttachmentView attachment={msg.attachment} />
      {msg.text !== "" && <p className="bubble-caption">{msg.text}</p>}
    </div>
  );
}

/** Where an own message not yet delivered stands: a quiet mark while it waits, actions once refused. */
function DeliveryState({ msg }: { msg: BubbleMessage }) {
  const actions = useContext(DeliveryActionsContext);
  if (msg.delivery === "pending") {
    return (
      <span className="bubble-delivery pending" title="等待发送：连接恢复后会自动发出" aria-label="等待发送">
        ◷
      </span>
    );
  }
  if (msg.delivery !== "failed") return null;
  return (
    <div className="bubble-delivery failed" role="alert">
      <span>发送失败</span>
      {actions && (
        <>
          <button type="button" onClick={() => actions.retry(msg.id)}>
            重试
          </button>
          <button type="button" onClick={() => actions.discard(msg.id)}>
            删除
          </button>
        </>
      )}
    </div>
  );
}

/** One system line, own bubble or other's bubble. */
export const MessageBubble = memo(function MessageBubble({ msg, compact }: MessageBubbleProps) {
  if (msg.isSystem) return <div className="system-line">{msg.text}</div>;
  const time = formatClock(msg.ts);
  if (msg.fromSelf) {
    return (
      <div className={`bubble-row self${compact ? " compact" : ""}`}>
        <div className="bubble-col">
          {!compact && (
            <div className="bubble-head">
              <span className="bubble-time">{time}</span>
            </div>
          )}
          <Body msg={msg} />
          <DeliveryState msg={msg} />
        </div>
      </div>
    );
  }
  return <OtherBubble msg={msg} compact={compact} time={time} />;
});

/** Someone else's message: an account sender shows with its name and picture. */
function OtherBubble({ msg, compact, time }: MessageBubbleProps & { time: string }) {
  const profile = useProfile(msg.device);
  const name = personName(profile, msg.device);
  return (
    <div className={`bubble-row other${compact ? " compact" : ""}`}>
      {compact ? <span className="avatar-spacer" /> : <Avatar seed={msg.device} label={profile ? name : undefined} src={profile?.avatar_url} />}
      <div className="bubble-col">
        {!compact && (
          <div className="bubble-head">
            <span className={`bubble-sender${msg.isAgent ? " agent" : ""}`} title={profile ? msg.device : undefined}>
              {name}
            </span>
            <span className="bubble-time">{time}</span>
          </div>
        )}
        <Body msg={msg} />
      </div>
    </div>
  );
}
