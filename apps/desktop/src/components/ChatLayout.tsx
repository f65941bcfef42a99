import { Outlet } from "react-router";
import { RoomList } from "./RoomList";

export function ChatLayout() {
  return (
    <div className="chat-layout">
      <RoomList />
      <section className="chat-main">
        <Outlet />
      </section>
    </div>
  );
}
