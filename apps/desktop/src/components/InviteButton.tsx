import { useState } from "react";
import { lazyView } from "./lazyView";

// The invite dialog is fetched the first time it opens.
const InviteModal = lazyView(() => import("./InviteModal").then((m) => m.InviteModal), null);

/** The room header's "⊕ 邀请" button with the dialog it opens; closing returns to the room. */
export function InviteButton({ roomId, onLeft }: { roomId: string; onLeft?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="header-btn" title="邀请他人加入此 Room" onClick={() => setOpen(true)}>
        ⊕ 邀请
      </button>
      {open && <InviteModal roomId={roomId} onClose={() => setOpen(false)} onLeft={onLeft} />}
    </>
  );
}
