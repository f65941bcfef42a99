import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { estimateRowHeight } from "../../lib/conversation/estimate";
import { extendListItems, type BubbleMessage, type ListBuild, type ListItem } from "../../lib/conversation/listItems";
import { cancelInvocationMessage, terminalInputMessage, terminalResizeMessage } from "../../lib/room/relayMessages";
import type { UseRoomResult } from "../../lib/room/types";
import { ApprovalCard } from "../approval/ApprovalCard";
import { TerminalBlock } from "../terminal/TerminalBlock";
import { TerminalMemory } from "../terminal/terminalMemory";
import { MessageBubble } from "./MessageBubble";
import { KeepRowMounted } from "./keepRow";
import { TimeDivider } from "./TimeDivider";
import "../../styles/conversation.css";

export interface MessageListProps {
  messages: readonly BubbleMessage[];
  currentUserId?: string | null;
  sendRaw?: (text: string) => void;
  /** The room's live agent output, so terminals write each piece without a list redraw. */
  subscribeAgentOutput?: UseRoomResult["subscribeAgentOutput"];
  /**
   * Where there is no address bar to edit (the desktop app), what an empty room offers instead of
   * the hint to open another tab with a changed address.
   */
  emptyAction?: ReactNode;
  /**
   * Asked when a terminal started from this window is first shown: whether it may take the
   * keyboard (not while the user is typing elsewhere). Without it, it may.
   */
  mayTakeFocus?: () => boolean;
  /**
   * A message to scroll to and briefly highlight, once it is in the list. `key` tells one
   * request from the next for the same message.
   */
  focus?: { id: string; key: string };
}

/** How long a message reached from a search stays highlighted; the row's animation lasts as long. */
export const FLASH_MS = 2000;

/** Rows drawn beyond the visible ones on each side, so quick scrolling shows no gaps. */
const OVERSCAN_ROWS = 8;
/**
 * Terminals are drawn only this many rows beyond the visible ones: each holds a terminal
 * widget, and a room of agent runs would otherwise keep dozens alive. One scrolled further
 * away gives its widget up and is drawn again from the room's kept output when it returns.
 */
export const TERMINAL_OVERSCAN_ROWS = 2;
/** Vertical padding of the list, in pixels. */
const LIST_PADDING_PX = 12;

interface TerminalActions {
  onCancel: (invocationId: string) => void;
  onInput: (invocationId: string, data: string) => void;
  onResize: (invocationId: string, cols: number, rows: number) => void;
}

function terminalActions(sendRaw: (text: string) => void): TerminalActions {
  return {
    onCancel: (invocationId) => sendRaw(cancelInvocationMessage(invocationId)),
    onInput: (invocationId, data) => sendRaw(terminalInputMessage(invocationId, data)),
    onResize: (invocationId, cols, rows) => sendRaw(terminalResizeMessage(invocationId, cols, rows)),
  };
}

interface RowProps {
  item: ListItem;
  currentUserId: string | null;
  sendRaw?: (text: string) => void;
  actions?: TerminalActions;
  subscribeAgentOutput?: UseRoomResult["subscribeAgentOutput"];
  mayTakeFocus?: () => boolean;
  terminalMemory?: TerminalMemory;
  scrolling?: boolean;
}

const always = () => true;

function Row({ item, currentUserId, sendRaw, actions, subscribeAgentOutput, mayTakeFocus, terminalMemory, scrolling }: RowProps) {
  switch (item.kind) {
    case "divider":
      return <TimeDivider ts={item.ts} />;
    case "approval":
      return <ApprovalCard data={item.request} currentUserId={currentUserId} sendRaw={sendRaw!} decision={item.msg.approvalDecision} />;
    case "terminal": {
      const m = item.msg;
      return (
        <div className="terminal-item">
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
            subscribeOutput={subscribeAgentOutput}
            focusOnShow={m.startedHere ? (mayTakeFocus ?? always) : undefined}
            memory={terminalMemory}
            scrolling={scrolling}
            {...actions}
          />
        </div>
      );
    }
    case "bubble":
      return <MessageBubble msg={item.msg} compact={item.compact} />;
  }
}

/** Whether two messages differ in nothing but their text. */
function sameButText(a: BubbleMessage, b: BubbleMessage): boolean {
  const keys = Object.keys(a) as (keyof BubbleMessage)[];
  return keys.length === Object.keys(b).length && keys.every((k) => k === "text" || a[k] === b[k]);
}

/**
 * Rows are rebuilt on every change; only those whose message or run position changed redraw.
 * A terminal fed by the live output stream writes its text from there, so the text catching
 * up in its message does not redraw it.
 */
const MemoRow = memo(Row, (a, b) => {
  const x = a.item;
  const y = b.item;
  if (
    x.kind !== y.kind ||
    a.currentUserId !== b.currentUserId ||
    a.sendRaw !== b.sendRaw ||
    a.actions !== b.actions ||
    a.subscribeAgentOutput !== b.subscribeAgentOutput ||
    a.mayTakeFocus !== b.mayTakeFocus ||
    a.terminalMemory !== b.terminalMemory ||
    a.scrolling !== b.scrolling
  )
    return false;
  if (x.kind === "divider" || y.kind === "divider") return x.kind === "divider" && y.kind === "divider" && x.ts === y.ts;
  if (("compact" in x ? x.compact : false) !== ("compact" in y ? y.compact : false)) return false;
  if (x.msg === y.msg) return true;
  return x.kind === "terminal" && b.subscribeAgentOutput !== undefined && sameButText(x.msg, y.msg);
});

/**
 * The conversation. Only the rows near the viewport are in the page, terminals only those
 * closest to it. Approval cards stay mounted so their own state survives scrolling, and so
 * does a row that asks to (a terminal being typed into, anything enlarged).
 */
export function MessageList({ messages, currentUserId = null, sendRaw, subscribeAgentOutput, emptyAction, mayTakeFocus, focus }: MessageListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // The previous walk, so that an arriving message costs one step instead of a walk over all.
  const [walk] = useState<{ last: ListBuild | null }>(() => ({ last: null }));
  const items = useMemo(() => {
    walk.last = extendListItems(walk.last, messages, sendRaw !== undefined);
    return walk.last.items;
  }, [walk, messages, sendRaw]);
  const actions = useMemo(() => (sendRaw ? terminalActions(sendRaw) : undefined), [sendRaw]);
  // Rows that asked to stay mounted (an enlarged picture), by key; one stable callback per key.
  const [heldKeys, setHeldKeys] = useState<ReadonlySet<string>>(() => new Set());
  const [holders] = useState(() => new Map<string, (keep: boolean) => void>());
  const holderFor = (key: string) => {
    let holder = holders.get(key);
    if (!holder) {
      holder = (keep: boolean) =>
        setHeldKeys((held) => {
          if (held.has(key) === keep) return held;
          const next = new Set(held);
          if (keep) next.add(key);
          else next.delete(key);
          return next;
        });
      holders.set(key, holder);
    }
    return holder;
  };
  const keepMounted = useMemo(
    () => items.flatMap((it, i) => (it.kind === "approval" || heldKeys.has(it.key) ? [i] : [])),
    [items, heldKeys],
  );
  // What a terminal remembers while its widget is gone, by invocation.
  const [memories] = useState(() => new Map<string, TerminalMemory>());
  const memoryFor = (invocationId: string) => {
    let memory = memories.get(invocationId);
    if (!memory) {
      memory = new TerminalMemory();
      memories.set(invocationId, memory);
    }
    return memory;
  };

  const rangeExtractor = useCallback(
    (range: Range) => {
      const near = (i: number) => i >= range.startIndex - TERMINAL_OVERSCAN_ROWS && i <= range.endIndex + TERMINAL_OVERSCAN_ROWS;
      const drawn = defaultRangeExtractor(range).filter((i) => items[i]?.kind !== "terminal" || near(i));
      if (keepMounted.length === 0) return drawn;
      return [...new Set([...drawn, ...keepMounted])].sort((a, b) => a - b);
    },
    [items, keepMounted],
  );

  // The client is not built with automatic memoisation, which is what this rule guards.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => estimateRowHeight(items[i]!),
    getItemKey: (i) => items[i]!.key,
    overscan: OVERSCAN_ROWS,
    paddingStart: LIST_PADDING_PX,
    paddingEnd: LIST_PADDING_PX,
    rangeExtractor,
  });

  // Jump to the end whenever a message is added or removed; growth inside an item does not
  // scroll. Rows drawn for the first time are measured in the same frame and may change the
  // height, so the end is held until the next frame unless the user takes over.
  const count = messages.length;
  const holdEnd = useRef(false);
  // Until the first jump has settled, the rows drawn are those at the top, about to go.
  const [settled, setSettled] = useState(false);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    holdEnd.current = true;
    el.scrollTop = el.scrollHeight;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        holdEnd.current = false;
        setSettled(true);
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [count]);
  const total = virtualizer.getTotalSize();
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && holdEnd.current) el.scrollTop = el.scrollHeight;
  }, [total]);
  const release = () => {
    holdEnd.current = false;
  };

  // A requested message is sought once it has arrived (history loads after the page opens);
  // reaching it ends the hold on the bottom, so the list stays there.
  const [flash, setFlash] = useState<string | null>(null);
  const focusDone = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (!focus || focusDone.current === focus.key) return;
    const index = items.findIndex((it) => it.kind !== "divider" && it.key === focus.id);
    if (index < 0) return;
    focusDone.current = focus.key;
    holdEnd.current = false;
    virtualizer.scrollToIndex(index, { align: "center" });
    setFlash(focus.id);
  }, [focus, items, virtualizer]);
  useEffect(() => {
    if (flash === null) return;
    const timer = setTimeout(() => setFlash(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [flash]);

  if (count === 0) {
    return (
      <div className="message-list" ref={scroller}>
        {emptyAction ? (
          <div className="message-empty">
            <p>（这里还很安静。邀请别人加入，或输入 @ 叫一个 agent。）</p>
            {emptyAction}
          </div>
        ) : (
          <div className="message-empty">
            （这里还很安静。打开另一个 tab，URL 加 <code>?device=bob</code> 模拟另一个人。）
          </div>
        )}
      </div>
    );
  }
  return (
    <div className="message-list" ref={scroller} onWheel={release} onTouchStart={release} onMouseDown={release} onKeyDown={release}>
      <div className="message-canvas" style={{ height: total }}>
        {virtualizer.getVirtualItems().map((v) => {
          const item = items[v.index]!;
          const compact = item.kind !== "divider" && item.kind !== "approval" && item.compact;
          return (
            <div
              key={v.key}
              data-index={v.index}
              ref={virtualizer.measureElement}
              className={`msg-item${v.index === 0 ? " first" : ""}${compact ? " compact" : ""}${flash !== null && item.key === flash ? " flash" : ""}`}
              style={{ transform: `translateY(${v.start}px)` }}
            >
              <KeepRowMounted.Provider value={holderFor(item.key)}>
                <MemoRow
                  item={item}
                  currentUserId={currentUserId}
                  sendRaw={sendRaw}
                  actions={actions}
                  subscribeAgentOutput={subscribeAgentOutput}
                  mayTakeFocus={mayTakeFocus}
                  terminalMemory={item.kind === "terminal" ? memoryFor(item.invocationId) : undefined}
                  scrolling={item.kind === "terminal" && (virtualizer.isScrolling || !settled)}
                />
              </KeepRowMounted.Provider>
            </div>
          );
        })}
      </div>
    </div>
  );
}
