import { useCallback } from "react";
import { useNavigate } from "react-router";
import { newRoom } from "../../lib/conversation/roomSummary";
import { collisionSuffix, slugify } from "../../lib/conversation/slugify";
import { getStorage, notifyRoomsChanged } from "../../lib/storage";
import { useDialog } from "../dialogs/DialogProvider";

/** Asks for a name, stores the new room and opens it; nothing happens when the prompt is cancelled. */
export function useCreateRoom(): () => Promise<void> {
  const dialog = useDialog();
  const navigate = useNavigate();
  return useCallback(async () => {
    const answer = await dialog.prompt({ title: "新建会话", label: "会话名称", placeholder: "例如：与 AI 结对", confirmLabel: "创建" });
    const name = answer?.trim();
    if (!name) return;
    const store = await getStorage();
    let id = slugify(name);
    if (await store.getRoom(id)) id += collisionSuffix();
    await store.upsertRoom(newRoom(id, name));
    notifyRoomsChanged();
    void navigate(`/rooms/${encodeURIComponent(id)}`);
  }, [dialog, navigate]);
}
