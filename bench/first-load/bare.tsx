// The baseline: React alone drawing a list of the same shape as the room list.
import { createRoot } from "react-dom/client";

function Bare() {
  return (
    <aside className="room-list">
      <h2>Rooms</h2>
      <p className="room-empty">还没有 Room</p>
    </aside>
  );
}

const root = document.getElementById("root");
if (!root) throw new Error("#root element missing");
createRoot(root).render(<Bare />);
