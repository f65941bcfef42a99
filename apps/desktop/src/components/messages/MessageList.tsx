import { memo, useLayoutEffect, useMemo, useRef } from "react";
import { buildListItems, type BubbleMessage, type ListItem } from "../../lib/conversation/listItems";
import { ApprovalCard } from "../approval/ApprovalCard";
import { TerminalBlock } from "../terminal/TerminalBlock";
import { MessageBubble } from "./MessageBubble";
import { TimeDivider } from "./TimeDivider";
import "../../styles/conversation.css";

export interface MessageListProps {
  messages: readonly BubbleMessage[];
  currentUserId?: string | null;
  sendRaw?: (text: string) => void;
}

interface TerminalActions {
  onCancel: (invocationId: string) => void;
  onInput: (invocationId: string, data: string) => void;
  onResize: (invocationId: string, cols: number, rows: number) => void;
}

function terminalActions(sendRaw: (text: string) => void): TerminalActions {
  const send = (msg: object) => sendRaw(JSON.stringify(msg));
  return {
    onCancel: (invocation_id) => send({ kind: "cancel-invocation", invocation_id }),
    onInput: (invocation_id, data) => send({ kind: "terminal-input", invocation_id, data }),
    onResize: (invocation_id, cols, rows) => send({ kind: "terminal-resize", invocation_id, cols, rows }),
  };
}

interface RowProps {
  item: ListItem;
  currentUserId: string | null;
  sendRaw?: (text: string) => void;
  actions?: TerminalActions;
}

function Row({ item, currentUserId, sendRaw, actions }: RowProps) {
  switch (item.kind) {
    case "divider":
      return <TimeDivider ts={item.ts} />;
    case "approval":
      return (
        <div className="msg-item">
          <ApprovalCard data={item.request} currentUserId={currentUserId} sendRaw={sendRaw!} />
        </div>
      );
    case "terminal": {
      const m = item.msg;
      return (
        <div className={`msg-item terminal-item${item.compact ? " compact" : ""}`}>
          <TerminalBlock
            adapter={m.device}
            invocationId={item.invocationId}
            text={m.text}
            isComplete={m.isComplete ?? false}
            eofReason={m.eofReason}
            stale={m.stale}
            resizeAck={m.resizeAck}
            ts={m.ts}
            compact={item.compact}
            {...actions}
          />
        </div>
      );
    }
    case "bubble":
      return (
        <div className={`msg-item${item.compact ? " compact" : ""}`}>
          <MessageBubble msg={item.msg} compact={item.compact} />
        </div>
      );
  }
}

/** Rows are rebuilt on every change; only those whose message or run position changed redraw. */
const MemoRow = memo(Row, (a, b) => {
  const x = a.item;
  const y = b.item;
  if (x.kind !== y.kind || a.currentUserId !== b.currentUserId || a.sendRaw !== b.sendRaw) return false;
  if (x.kind === "divider" || y.kind === "divider") return x.kind === "divider" && y.kind === "divider" && x.ts === y.ts;
  return x.msg === y.msg && ("compact" in x ? x.compact : false) === ("compact" in y ? y.compact : false);
});

export function MessageList({ messages, currentUserId = null, sendRaw }: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const items = useMemo(() => buildListItems(messages, sendRaw !== undefined), [messages, sendRaw]);
  const actions = useMemo(() => (sendRaw ? terminalActions(sendRaw) : undefined), [sendRaw]);

  // Jump to the end whenever a message is added or removed; growth inside an item does not scroll.
  const count = messages.length;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [count]);

  return (
    <div className="message-list" ref={scroller}>
      {count === 0 ? (
        <div className="message-empty">
          （这里还很安静。打开另一个 tab，URL 加 <code>?device=bob</code> 模拟另一个人。）
        </div>
      ) : (
        items.map((item) => <MemoRow key={item.key} item={item} currentUserId={currentUserId} sendRaw={sendRaw} actions={actions} />)
      )}
    </div>
  );
}
