import { useCallback, useEffect, useState } from "react";
import { useDialog } from "./dialogs/DialogProvider";
import { useAuth } from "../lib/auth/AuthProvider";
import { inviteErrorText } from "../lib/auth/errorText";
import { listRoomMembers, removeRoomMember, type RoomMembers, type RoomMemberRow } from "../lib/auth/inviteApi";

// Account ids are long; this much tells people apart when they have no name yet.
const SHORT_ID_CHARS = 12;

function nameOf(m: RoomMemberRow): string {
  return m.display_name || m.username || m.user_id.slice(0, SHORT_ID_CHARS);
}

/**
 * Who belongs to the room (owner first, then members), beside the invitations: the owner
 * can remove members, a member can leave. Hidden when the list cannot be loaded (for
 * example for someone who is not a member).
 */
export function RoomMembership({ roomId, onLeft }: { roomId: string; onLeft: () => void }) {
  const { session, user } = useAuth();
  const dialog = useDialog();
  const [members, setMembers] = useState<RoomMembers | null>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    if (!session) return;
    let live = true;
    listRoomMembers(roomId, session).then(
      (reply) => live && setMembers(reply ?? null),
      (err: unknown) => {
        if (live) setMembers(null);
        console.warn("list room members failed", err);
      },
    );
    return () => {
      live = false;
    };
  }, [session, roomId, version]);

  const remove = useCallback(
    async (member: RoomMemberRow, self: boolean) => {
      if (!session) return;
      const ok = await dialog.confirm({
        title: self ? "退出 Room" : "移除成员",
        message: self ? `确定退出 #${roomId}？退出后需要新的邀请链接才能回来。` : `确定把 ${nameOf(member)} 移出 #${roomId}？`,
        confirmLabel: self ? "退出" : "移除",
        variant: "danger",
      });
      if (!ok) return;
      try {
        await removeRoomMember(roomId, member.user_id, session);
      } catch (err) {
        await dialog.alert({ message: `${self ? "退出" : "移除"}失败：${inviteErrorText(err)}` });
        return;
      }
      if (self) onLeft();
      else setVersion((v) => v + 1);
    },
    [session, dialog, roomId, onLeft],
  );

  if (!members || members.members.length === 0) return null;
  const mine = members.members.find((m) => m.user_id === user?.id);
  return (
    <section className="room-membership" aria-label="Room 成员">
      <h3>成员（{members.members.length}）</h3>
      <ul>
        {members.members.map((m) => {
          const self = m.user_id === user?.id;
          const canRemove = !members.direct && !self && mine?.role === "owner";
          const canLeave = !members.direct && self && m.role === "member";
          return (
            <li key={m.user_id}>
              <span className="name">
                {nameOf(m)}
                {self && "（我）"}
              </span>
              <span className="role">{m.role === "owner" ? "房主" : "成员"}</span>
              {canRemove && (
                <button type="button" className="btn-link danger" onClick={() => void remove(m, false)}>
                  移除
                </button>
              )}
              {canLeave && (
                <button type="button" className="btn-link danger" onClick={() => void remove(m, true)}>
                  退出
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
