import { useEffect, useRef } from "react";
import { placeMenu } from "../../lib/conversation/menuPlacement";

export interface RoomContextMenuProps {
  x: number;
  y: number;
  room: { id: string; name: string };
  onRename: () => void;
  onClear: () => void;
  onDelete: () => void;
  onDismiss: () => void;
}

export function RoomContextMenu({ x, y, room, onRename, onClear, onDelete, onDismiss }: RoomContextMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onDismiss();
    };
    const onDown = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onDismiss();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("mousedown", onDown);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("mousedown", onDown);
    };
  }, [onDismiss]);

  const { left, top } = placeMenu(x, y, window.innerWidth, window.innerHeight);
  const choose = (action: () => void) => () => {
    onDismiss();
    action();
  };
  return (
    <div ref={ref} className="room-menu" role="menu" aria-label={`会话 ${room.name} 操作`} style={{ left, top }}>
      <button type="button" role="menuitem" onClick={choose(onRename)}>
        重命名
      </button>
      <button type="button" role="menuitem" onClick={choose(onClear)}>
        清空历史
      </button>
      <div className="room-menu-sep" role="separator" />
      <button type="button" role="menuitem" className="danger" onClick={choose(onDelete)}>
        删除会话
      </button>
    </div>
  );
}
