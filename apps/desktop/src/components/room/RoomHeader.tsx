import { useEffect, useRef, useState, type ReactNode } from "react";
import { getRoomNotifyMode, requestNotifyPermission, setRoomNotifyMode, type RoomNotifyMode } from "../../lib/alerts";
import type { WsStatus } from "../../lib/room/types";

const STATUS_TEXT: Record<WsStatus, string> = {
  open: "在线",
  connecting: "连接中…",
  reconnecting: "重连中…",
  closed: "已断开",
  refused: "无权进入",
};

const BELL: Record<RoomNotifyMode, { icon: string; title: string }> = {
  all: { icon: "🔔", title: "通知: 全部" },
  mentions: { icon: "🔔!", title: "通知: 仅 @我" },
  muted: { icon: "🔕", title: "已静音" },
};

const MODES: { mode: RoomNotifyMode; label: string; description: string }[] = [
  { mode: "all", label: "全部消息", description: "默认 · 任何新消息都响" },
  { mode: "mentions", label: "仅 @我", description: "只有点名才响" },
  { mode: "muted", label: "完全静音", description: "不响也不弹" },
];

export interface RoomHeaderProps {
  roomId: string;
  status: WsStatus;
  /** The invite button and anything else that follows the bell. */
  children?: ReactNode;
}

export function RoomHeader({ roomId, status, children }: RoomHeaderProps) {
  // Both belong to one room: another room re-reads its stored mode and starts with the menu shut.
  const [chosen, setChosen] = useState<{ roomId: string; mode: RoomNotifyMode } | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const mode = chosen?.roomId === roomId ? chosen.mode : getRoomNotifyMode(roomId);
  const menuOpen = menuFor === roomId;
  const setMenuOpen = (open: boolean) => setMenuFor(open ? roomId : null);
  const bellArea = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (!bellArea.current?.contains(e.target as Node)) setMenuFor(null);
    };
    window.addEventListener("mousedown", onDown);
    return () => window.removeEventListener("mousedown", onDown);
  }, [menuOpen]);


  const onBell = async () => {
    // A refused permission does not keep the menu shut.
    if (mode !== "muted") await requestNotifyPermission().catch(() => "denied");
    setMenuOpen(!menuOpen);
  };

  const choose = (next: RoomNotifyMode) => {
    setRoomNotifyMode(roomId, next);
    setChosen({ roomId, mode: next });
    setMenuOpen(false);
  };

  const status_ = STATUS_TEXT[status] ?? STATUS_TEXT.closed;
  return (
    <header className="room-header">
      <div className="room-title-block">
        <div className="room-title">{`# ${roomId}`}</div>
        <div className="room-status">WS {status_}</div>
      </div>
      <div className="room-header-actions">
        <div className="bell-area" ref={bellArea}>
          <button type="button" className="header-btn" title={BELL[mode].title} aria-label={BELL[mode].title} aria-expanded={menuOpen} onClick={() => void onBell()}>
            {BELL[mode].icon}
          </button>
          {menuOpen && (
            <div className="mode-menu" role="menu">
              {MODES.map((m) => (
                <button
                  key={m.mode}
                  type="button"
                  role="menuitemradio"
                  aria-checked={m.mode === mode}
                  className={`mode-item${m.mode === mode ? " current" : ""}`}
                  onClick={() => choose(m.mode)}
                >
                  <strong>{m.label}</strong>
                  <span>{m.description}</span>
                </button>
              ))}
            </div>
          )}
        </div>
        {children}
      </div>
    </header>
  );
}
