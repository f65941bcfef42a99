// One agent invocation as a live terminal in the conversation: output written as it arrives,
// keystrokes and input-method text sent back, the remote size kept in step, cancel, and an
// enlarged overlay. The widget itself is loaded with the first block.
import {
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
  type SyntheticEvent,
} from "react";
import { createPortal } from "react-dom";
import { formatClock } from "../../lib/conversation/time";
import type { AgentOutputListener, ResizeAck } from "../../lib/room/types";
import { askToOpenLink } from "../../lib/externalLinks";
import { useDialogIfMounted } from "../dialogs/DialogProvider";
import { Avatar } from "../messages/Avatar";
import { KeepRowMounted } from "../messages/keepRow";
import { attachImeBridge, CARRIAGE_RETURN, DELETE } from "./imeBridge";
import { loadXterm } from "./loadXterm";
import { isSmallScreen, isTouchPrimary } from "./screen";
import type { Size } from "./sizeReports";
import { TerminalMemory } from "./terminalMemory";
import { createTerminalWidget, finishedFrameHeight, type TerminalWidget } from "./terminalWidget";
import { statePill, statusLine } from "./terminalStatus";
import { useCancel } from "./useCancel";
import "../../styles/agent.css";

/** Trailing debounce of window resizes: a 60 fps drag still refits about four times a second. */
export const RESIZE_DEBOUNCE_MS = 60;
/**
 * While the list is scrolling, a block waits this long on screen before it creates its widget:
 * a quick scroll through a room of runs would otherwise build and fill a widget for every
 * block it passes, for a moment each.
 */
export const CREATE_WHILE_SCROLLING_MS = 120;
/** Characters of the invocation id shown in the header. */
const INVOCATION_ID_CHARS = 10;

export interface TerminalBlockProps {
  adapter: string;
  invocationId: string;
  text: string;
  isComplete: boolean;
  ts: number;
  compact: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: ResizeAck;
  onCancel?: (invocationId: string) => void;
  onInput?: (invocationId: string, data: string) => void;
  onResize?: (invocationId: string, cols: number, rows: number) => void;
  /**
   * The room's live output stream. With it the block writes each piece as it is decoded;
   * without it, the growth of `text`.
   */
  subscribeOutput?: (invocationId: string, listener: AgentOutputListener) => () => void;
  /**
   * Given for an invocation started from this window: asked when the block is first shown,
   * it says whether the block may take the keyboard. Without it the block leaves the focus
   * where it is until the user expands or collapses it.
   */
  focusOnShow?: () => boolean;
  /**
   * Kept by the list across unmounts, so that a block scrolled away and back does not take
   * the keyboard again, report an unchanged size or change its height. Without it the block
   * starts afresh on every mount.
   */
  memory?: TerminalMemory;
  /** The list is being scrolled: the widget is created once it stops or the block stays a while. */
  scrolling?: boolean;
}

interface Live {
  invocationId: string;
  isComplete: boolean;
  expanded?: boolean;
  onInput?: TerminalBlockProps["onInput"];
  onResize?: TerminalBlockProps["onResize"];
  focusOnShow?: TerminalBlockProps["focusOnShow"];
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function TerminalBlock(props: TerminalBlockProps) {
  const { adapter, invocationId, text, isComplete, ts, compact, eofReason, stale, resizeAck, onCancel, subscribeOutput } = props;
  const hostRef = useRef<HTMLDivElement>(null);
  const bridgeRef = useRef<HTMLInputElement>(null);
  const slotRef = useRef<HTMLDivElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const widgetRef = useRef<TerminalWidget | null>(null);
  const written = useRef(0);
  const live = useRef<Live>({ invocationId, isComplete });
  const dialog = useDialogIfMounted();
  const dialogRef = useRef(dialog);
  useLayoutEffect(() => {
    live.current = { invocationId, isComplete, onInput: props.onInput, onResize: props.onResize, focusOnShow: props.focusOnShow };
    dialogRef.current = dialog;
  });
  const [memory] = useState(() => props.memory ?? new TerminalMemory());
  const reporter = memory.reporter;
  const [widget, setWidget] = useState<TerminalWidget | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  useLayoutEffect(() => {
    live.current.expanded = expanded;
  });
  const [touch] = useState(isTouchPrimary);
  const cancel = useCancel(invocationId, isComplete, onCancel);

  // Input from every source goes through here: dropped once the invocation has ended.
  const sendInput = (data: string) => {
    const { isComplete: done, onInput, invocationId: id } = live.current;
    if (done || data === "") return;
    onInput?.(id, data);
  };
  const sendRef = useRef(sendInput);
  useLayoutEffect(() => {
    sendRef.current = sendInput;
  });
  // A finished invocation's frame shrinks to its output; a running or expanded one keeps its
  // height. Called from effects and widget events only.
  const fitFinishedFrame = useRef(() => {
    const frame = frameRef.current;
    const w = widgetRef.current;
    if (!frame || !w) return;
    frame.style.height = "";
    if (!live.current.isComplete || live.current.expanded) return;
    const cell = w.cellSize();
    if (!cell) return;
    const natural = frame.offsetHeight;
    const fitted = finishedFrameHeight(w.usedRows(), cell.height, natural);
    if (fitted < natural) frame.style.height = `${fitted}px`;
    memory.rememberFrameHeight(frame.style.height);
  });
  // Fits the widget to the frame's own height, not to the shorter one a finished frame was cut
  // to (a block drawn again starts at that height): only the frame is cut, never the widget.
  // Called from effects only.
  const fitWidget = useRef((w: TerminalWidget) => {
    const frame = frameRef.current;
    const cut = frame?.style.height ?? "";
    if (frame) frame.style.height = "";
    const fitted = w.fit();
    if (frame) frame.style.height = cut;
    return fitted;
  });
  // Called from effects and widget events only.
  const sendSize = useRef((size: Size | null) => {
    if (size) live.current.onResize?.(live.current.invocationId, size.cols, size.rows);
  });

  // Shown while the list scrolls by: wait for it to stop, or for the block to stay a while.
  const [mayCreate, setMayCreate] = useState(!props.scrolling);
  if (!props.scrolling && !mayCreate) setMayCreate(true);
  useEffect(() => {
    if (mayCreate) return;
    const timer = setTimeout(() => setMayCreate(true), CREATE_WHILE_SCROLLING_MS);
    return () => clearTimeout(timer);
  }, [mayCreate]);

  // Creation: once, when the block is first shown.
  useEffect(() => {
    const host = hostRef.current;
    const bridge = bridgeRef.current;
    if (!host || !bridge || !mayCreate) return;
    let disposed = false;
    let created: TerminalWidget | null = null;
    let firstFit = 0;
    let bridgeFrame = 0;
    let debounce: ReturnType<typeof setTimeout> | null = null;
    const cleanups: (() => void)[] = [];

    const placeBridge = () => {
      bridgeFrame = 0;
      const cell = created?.cellSize();
      if (!created || !cell) return;
      fitFinishedFrame.current();
      const { col, row } = created.cursor();
      bridge.style.transform = `translate(${col * cell.width}px, ${row * cell.height}px)`;
      if (!touch) {
        bridge.style.width = `${Math.max(1, cell.width)}px`;
        bridge.style.height = `${Math.max(1, cell.height)}px`;
      }
    };

    loadXterm().then(
      (modules) => {
        if (disposed) return;
        const w = createTerminalWidget(host, modules, {
          onData: (data) => {
            sendRef.current(data);
            w.scrollToBottom();
          },
          onResize: (size) => sendSize.current(reporter.reportChange(size)),
          onCursor: () => {
            bridgeFrame ||= requestAnimationFrame(placeBridge);
          },
          onLink: (text) => {
            if (dialogRef.current) void askToOpenLink(dialogRef.current, text);
          },
        }, reporter.lastSize() ?? undefined);
        created = w;
        widgetRef.current = w;
        // Drawn again after scrolling back: the remote terminal already has an unchanged size.
        const again = memory.shown;
        firstFit = requestAnimationFrame(() => {
          if (fitWidget.current(w) && !(again && reporter.isLast(w.size()))) sendSize.current(reporter.report(w.size()));
        });
        const onWindowResize = () => {
          if (debounce !== null) clearTimeout(debounce);
          debounce = setTimeout(() => {
            debounce = null;
            w.fitWithMinimum();
          }, RESIZE_DEBOUNCE_MS);
        };
        window.addEventListener("resize", onWindowResize);
        cleanups.push(() => window.removeEventListener("resize", onWindowResize));
        // Caught before the widget sees it, so the soft keyboard opens inside the gesture.
        const onHostTouch = () => {
          if (isSmallScreen() && !live.current.isComplete) bridge.focus();
        };
        host.addEventListener("touchstart", onHostTouch, { capture: true, passive: true });
        cleanups.push(() => host.removeEventListener("touchstart", onHostTouch, { capture: true }));
        cleanups.push(
          attachImeBridge(bridge, {
            send: (data) => sendRef.current(data),
            isComplete: () => live.current.isComplete,
            focusWidget: () => w.focus(),
            scrollToBottom: () => w.scrollToBottom(),
          }),
        );
        setWidget(w);
      },
      (err: unknown) => {
        if (!disposed) setLoadError(errorText(err));
      },
    );

    return () => {
      disposed = true;
      cancelAnimationFrame(firstFit);
      cancelAnimationFrame(bridgeFrame);
      if (debounce !== null) clearTimeout(debounce);
      for (const c of cleanups) c();
      created?.dispose();
      widgetRef.current = null;
      written.current = 0;
    };
  }, [reporter, memory, touch, mayCreate]);

  // The expand step: at creation and on every toggle, refit, report (even unchanged), focus.
  // At creation only the caller's own window takes the focus, and only when allowed: another
  // member, or the caller typing on, would lose keystrokes to the terminal. A block drawn
  // again after scrolling back is no new creation: it neither reports an unchanged size nor
  // takes the focus.
  const shown = useRef<TerminalWidget | null>(null);
  useEffect(() => {
    if (!widget) return;
    const frame = requestAnimationFrame(() => {
      fitWidget.current(widget);
      const mounted = shown.current !== widget;
      shown.current = widget;
      const again = memory.markShown() && mounted;
      if (!again || !reporter.isLast(widget.size())) sendSize.current(reporter.report(widget.size()));
      if (!mounted || (!again && live.current.focusOnShow?.())) widget.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [widget, expanded, reporter, memory]);

  // Output from the live stream: everything so far first, then each piece as it is decoded.
  useEffect(() => {
    if (!widget || !subscribeOutput) return;
    if (written.current > 0) widget.reset();
    written.current = 0;
    return subscribeOutput(invocationId, (piece) => {
      widget.write(piece);
      written.current += piece.length;
    });
  }, [widget, subscribeOutput, invocationId]);

  // Output from the text alone: only what was appended since the last write.
  useEffect(() => {
    if (!widget || subscribeOutput) return;
    if (text.length < written.current) {
      widget.reset();
      written.current = 0;
    }
    if (text.length > written.current) {
      widget.write(text.slice(written.current));
      written.current = text.length;
    }
  }, [widget, subscribeOutput, text]);

  useEffect(() => {
    if (!widget) return;
    const frame = requestAnimationFrame(() => fitFinishedFrame.current());
    return () => cancelAnimationFrame(frame);
  }, [widget, isComplete, expanded]);

  useEffect(() => {
    if (widget && resizeAck) sendSize.current(reporter.acknowledge(resizeAck, widget.size()));
  }, [widget, resizeAck, reporter]);

  // The column lives in its own container so that expanding can lift it out of the list,
  // whose rows are transformed (a fixed overlay inside them would be placed by the row).
  const [container] = useState(() => document.createElement("div"));

  // The list may drop a block scrolled far away; not while it is being typed into, enlarged,
  // or waiting for a cancel to be answered, whose state would be lost with it.
  const keepRow = useContext(KeepRowMounted);
  const [focused, setFocused] = useState(false);
  const hold = focused || expanded || cancel.state !== "idle";
  useEffect(() => {
    if (!hold) return;
    keepRow(true);
    return () => keepRow(false);
  }, [hold, keepRow]);
  const onColumnBlur = (e: FocusEvent) => {
    if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setFocused(false);
  };
  const [initialHeight] = useState(memory.frameHeight);
  useLayoutEffect(() => {
    const parent = expanded ? document.body : slotRef.current;
    parent?.appendChild(container);
    return () => container.remove();
  }, [container, expanded]);

  const focusWidgetSoon = () => requestAnimationFrame(() => widgetRef.current?.focus());
  const onFrameMouseDown = (e: ReactMouseEvent) => {
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLButtonElement) return;
    focusWidgetSoon();
  };
  const onFrameFocus = (e: FocusEvent) => {
    if (e.target === e.currentTarget) focusWidgetSoon();
  };
  const onFrameTouch = () => {
    if (isTouchPrimary() && !isComplete) bridgeRef.current?.focus();
  };

  const onBarKey = (e: ReactKeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    const field = e.currentTarget;
    if (e.key === "Enter") {
      e.preventDefault();
      sendInput(field.value === "" ? CARRIAGE_RETURN : field.value + CARRIAGE_RETURN);
      widgetRef.current?.scrollToBottom();
      field.value = "";
    } else if (e.key === "Backspace" && field.value === "") {
      e.preventDefault();
      sendInput(DELETE);
    }
  };

  const pill = statePill({ isComplete, stale });
  const status = statusLine({ isComplete, eofReason, stale }, cancel.state);
  const cancellable = onCancel !== undefined && !isComplete;
  const stop = (e: SyntheticEvent) => e.stopPropagation();

  let redDot: ReactNode = <span className="term-dot term-dot-spacer" aria-hidden="true" />;
  if (cancellable && cancel.state === "idle") {
    redDot = (
      <button type="button" className="term-dot red" title="取消此次调用" aria-label="取消" onMouseDown={stop} onClick={cancel.cancel}>
        ×
      </button>
    );
  } else if (cancellable && cancel.state === "cancelling") {
    redDot = <button type="button" className="term-dot red waiting" title="取消请求已发出，等待响应" aria-label="正在取消" disabled />;
  } else if (cancellable && cancel.state === "unresponded") {
    redDot = null;
  }

  const column = (
    <div className={`term-block${expanded ? " expanded" : ""}${compact ? " compact" : ""}`} onFocus={() => setFocused(true)} onBlur={onColumnBlur}>
      {!compact && (
        <div className="bubble-head term-head">
          <span className="bubble-sender agent">{adapter}</span>
          <span className={`term-pill ${pill.tone}`}>{pill.text}</span>
          <span className="bubble-time">{formatClock(ts)}</span>
          <span className="term-id">{invocationId.slice(0, INVOCATION_ID_CHARS)}</span>
          {cancellable && cancel.state === "unresponded" && (
            <button type="button" className="term-force" title="取消请求未响应 —— 仅清理本地状态" aria-label="强制清理本地状态" onClick={cancel.forceClean}>
              强制清理
            </button>
          )}
        </div>
      )}
      <div
        ref={frameRef}
        className={`term-frame${touch && !isComplete ? " with-bar" : ""}`}
        tabIndex={0}
        role="textbox"
        aria-label={`${adapter} 交互终端`}
        data-invocation={invocationId}
        style={initialHeight ? { height: initialHeight } : undefined}
        onMouseDown={onFrameMouseDown}
        onFocus={onFrameFocus}
        onTouchStart={onFrameTouch}
      >
        <div className="term-dots">
          {redDot}
          <button
            type="button"
            className="term-dot green"
            title={expanded ? "收起终端" : "放大终端"}
            aria-label={expanded ? "收起终端" : "放大终端"}
            onMouseDown={stop}
            onClick={() => setExpanded((x) => !x)}
          >
            ⤢
          </button>
        </div>
        <div className="term-host" ref={hostRef} />
        <input
          ref={bridgeRef}
          className={`term-ime${touch ? " touch" : ""}`}
          tabIndex={-1}
          aria-hidden="true"
          autoCapitalize="off"
          autoCorrect="off"
          autoComplete="off"
          spellCheck={false}
        />
        {touch && !isComplete && (
          <input className="term-bar" placeholder="在此输入...（回车=Enter，长按看历史）" onKeyDown={onBarKey} autoCapitalize="off" autoCorrect="off" autoComplete="off" spellCheck={false} />
        )}
        {loadError !== null && <div className="term-load-error">终端组件加载失败：{loadError}</div>}
      </div>
      {status && <div className={`term-status ${status.tone}`}>{status.text}</div>}
    </div>
  );

  return (
    <div className={`bubble-row other term-row${compact ? " compact" : ""}${expanded ? " expanded" : ""}`}>
      {compact ? <span className="avatar-spacer" /> : <Avatar seed={adapter} label={adapter} />}
      <div className="term-slot" ref={slotRef} />
      {createPortal(column, container)}
    </div>
  );
}
