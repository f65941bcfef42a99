import type { MouseEvent } from "react";
import { Link } from "react-router";
import type { RoomSummary } from "../../lib/conversation/roomSummary";
import { Avatar } from "../messages/Avatar";
import { UnreadBadge } from "./UnreadBadge";

export interface RoomCardProps {
  room: RoomSummary;
  /** The card's room is the one open. */
  active: boolean;
  onContextMenu: (room: RoomSummary, x: number, y: number) => void;
}

export function RoomCard({ room, active, onContextMenu }: RoomCardProps) {
  const openMenu = (e: MouseEvent) => {
    e.preventDefault();
    onContextMenu(room, e.clientX, e.clientY);
  };
  return (
    <Link
      to={`/rooms/${encodeURIComponent(room.id)}`}
      className={`room-card${active ? " active" : ""}`}
      aria-current={active ? "page" : undefined}
      onContextMenu={openMenu}
    >
      <Avatar seed={room.id} label={room.name} size={40} />
      <span className="room-card-text">
        <span className="room-card-row">
          <span className="room-card-name">{room.name}</span>
          <span className="room-card-time">{room.lastTs}</span>
        </span>
        <span className="room-card-row">
          <span className="room-card-preview">{room.lastMessage}</span>
          <UnreadBadge count={room.unread} hasMention={room.hasMention} />
        </span>
      </span>
    </Link>
  );
}
