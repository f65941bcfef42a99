import { useEffect, useState } from "react";
import { Outlet, useLocation } from "react-router";
import { RoomList } from "./RoomList";
import { MessageSearch } from "./search/MessageSearch";

/**
 * The room list beside the open room. Narrow windows hide the list; there a button shows it as
 * an overlay, which closes on Escape, on the backdrop and once a room is opened (the desktop app
 * has no address bar to reach a room otherwise).
 */
export function ChatLayout() {
  const { pathname } = useLocation();
  // Open for the address it was opened at: going to another room closes it.
  const [openAt, setOpenAt] = useState<string | null>(null);
  const open = openAt === pathname;
  const close = () => setOpenAt(null);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpenAt(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  return (
    <div className={open ? "chat-layout room-list-open" : "chat-layout"}>
      <div className="chat-side">
        <MessageSearch />
        <RoomList />
      </div>
      {open && <div className="room-list-backdrop" aria-hidden="true" onClick={close} />}
      <section className="chat-main">
        <div className="room-list-bar">
          <button
            type="button"
            className="btn room-list-toggle"
            aria-expanded={open}
            onClick={() => setOpenAt(open ? null : pathname)}
          >
            ☰ 会话列表
          </button>
        </div>
        <div className="chat-main-body">
          <Outlet />
        </div>
      </section>
    </div>
  );
}
