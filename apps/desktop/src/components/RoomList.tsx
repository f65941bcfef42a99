import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useMatch, useNavigate } from "react-router";
import { clearedRoom, newRoom, sortRooms, toRoomSummary, type RoomSummary } from "../lib/conversation/roomSummary";
import { getStorage, notifyRoomsChanged, onRoomsChanged, type StoredRoom } from "../lib/storage";
import { useDialog } from "./dialogs/DialogProvider";
import { useCreateRoom } from "./rooms/useCreateRoom";
import { RoomCard } from "./rooms/RoomCard";
import { RoomContextMenu } from "./rooms/RoomContextMenu";
import "../styles/conversation.css";

export const DEFAULT_ROOM_ID = "default";
export const DEFAULT_ROOM_NAME = "主会话";
/** The room that generated agent host files join by default: listed so their agents can be reached. */
export const AGENT_ROOM_ID = "ai-pair";
export const AGENT_ROOM_NAME = "AI 结对";
const SEEDED_ROOMS = [
  [DEFAULT_ROOM_ID, DEFAULT_ROOM_NAME],
  [AGENT_ROOM_ID, AGENT_ROOM_NAME],
] as const;

interface MenuState {
  room: RoomSummary;
  x: number;
  y: number;
}

/** Store failures are not shown: the list stays as it was and the action stops. */
function quietly(work: Promise<unknown>): void {
  work.catch((err: unknown) => console.warn("[RoomList]", err));
}

export function RoomList() {
  const [rooms, setRooms] = useState<StoredRoom[] | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const dialog = useDialog();
  const navigate = useNavigate();
  const openRoomId = useMatch("/rooms/:roomId")?.params.roomId;
  const openRoomRef = useRef(openRoomId);
  useEffect(() => {
    openRoomRef.current = openRoomId;
  });

  useEffect(() => {
    let alive = true;
    // Loads can overlap when changes come quickly; only the latest one may set the list.
    let latest = 0;
    const refresh = async () => {
      const mine = ++latest;
      const store = await getStorage();
      const listed = await store.listRooms();
      if (!alive || mine !== latest) return;
      setRooms(sortRooms(listed));
      if (listed.length === 0) {
        for (const [id, name] of SEEDED_ROOMS) await store.upsertRoom(newRoom(id, name));
        notifyRoomsChanged();
      }
    };
    quietly(refresh());
    const off = onRoomsChanged(() => quietly(refresh()));
    return () => {
      alive = false;
      off();
    };
  }, []);

  const create = useCreateRoom();

  const rename = useCallback(
    async (room: RoomSummary) => {
      const answer = await dialog.prompt({ title: "重命名会话", label: "新名称", defaultValue: room.name, confirmLabel: "保存" });
      const name = answer?.trim();
      if (!name || name === room.name.trim()) return;
      const store = await getStorage();
      const stored = await store.getRoom(room.id);
      if (!stored) return;
      await store.upsertRoom({ ...stored, name });
      notifyRoomsChanged();
    },
    [dialog],
  );

  const clear = useCallback(
    async (room: RoomSummary) => {
      const yes = await dialog.confirm({
        title: "清空历史",
        message: `确定清空"${room.name}"的所有消息？该 Room 本身不会删除。`,
        confirmLabel: "清空",
        variant: "danger",
      });
      if (!yes) return;
      const store = await getStorage();
      await store.deleteEventsOfRoom(room.id);
      const stored = await store.getRoom(room.id);
      if (stored) await store.upsertRoom(clearedRoom(stored));
      notifyRoomsChanged();
    },
    [dialog],
  );

  const remove = useCallback(
    async (room: RoomSummary) => {
      const yes = await dialog.confirm({
        title: "删除会话",
        message: `确定删除"${room.name}"？会话及所有历史都会被清除，无法恢复。`,
        confirmLabel: "删除",
        variant: "danger",
      });
      if (!yes) return;
      const store = await getStorage();
      await store.deleteEventsOfRoom(room.id);
      await store.deleteRoom(room.id);
      notifyRoomsChanged();
      // The open room is read now, not when the dialog opened: the user may have moved meanwhile.
      if (openRoomRef.current === room.id) void navigate("/rooms");
    },
    [dialog, navigate],
  );

  const summaries = useMemo(() => rooms?.map((r) => toRoomSummary(r)) ?? null, [rooms]);
  const closeMenu = useCallback(() => setMenu(null), []);

  return (
    <aside className="room-list" aria-label="会话列表">
      <header className="room-list-head">
        <span className="room-list-title">会话</span>
        <button type="button" className="room-list-add" title="新建会话" aria-label="新建会话" onClick={() => quietly(create())}>
          +
        </button>
      </header>
      <div className="room-list-body">
        {summaries?.length === 0 && (
          <div className="room-list-empty">
            <p>还没有会话</p>
            <button type="button" className="btn btn-primary" onClick={() => quietly(create())}>
              新建第一个会话
            </button>
          </div>
        )}
        {summaries?.map((room) => (
          <RoomCard key={room.id} room={room} active={room.id === openRoomId} onContextMenu={(r, x, y) => setMenu({ room: r, x, y })} />
        ))}
      </div>
      {menu && (
        <RoomContextMenu
          x={menu.x}
          y={menu.y}
          room={menu.room}
          onRename={() => quietly(rename(menu.room))}
          onClear={() => quietly(clear(menu.room))}
          onDelete={() => quietly(remove(menu.room))}
          onDismiss={closeMenu}
        />
      )}
    </aside>
  );
}

