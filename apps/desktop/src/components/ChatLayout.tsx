import { Outlet } from "react-router";
import { RoomList } from "./RoomList";
import { MessageSearch } from "./search/MessageSearch";

export function ChatLayout() {
  return (
    <div className="chat-layout">
      <div className="chat-side">
        <MessageSearch />
        <RoomList />
      </div>
      <section className="chat-main">
        <Outlet />
      </section>
    </div>
  );
}
