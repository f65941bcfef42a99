import { useEffect, useMemo, useRef } from "react";
import type { AuthUser, RoomAdapter } from "../../lib/auth/authTypes";
import { buildMembers } from "../../lib/conversation/members";
import { refreshProfile, useProfiles } from "../../lib/people/profileCache";
import type { Peer } from "../../lib/room/types";
import { Avatar } from "../messages/Avatar";

export interface RoomMembersPanelProps {
  user: AuthUser | null;
  deviceId: string;
  adapters: readonly RoomAdapter[];
  peers: readonly Peer[];
  onPickAgent: (adapterId: string) => void;
  /** Opens a direct conversation with the person of this id. */
  onPickPerson: (personId: string) => void;
}

export function RoomMembersPanel({ user, deviceId, adapters, peers, onPickAgent, onPickPerson }: RoomMembersPanelProps) {
  const ids = useMemo(() => [...new Set(peers.map((p) => p.device_id))], [peers]);
  const profiles = useProfiles(ids);

  // A person who (re)joins may have changed their name or picture since it was looked up.
  const present = useRef<ReadonlySet<string>>(new Set());
  useEffect(() => {
    for (const id of ids) if (!present.current.has(id)) refreshProfile(id);
    present.current = new Set(ids);
  }, [ids]);

  const members = useMemo(() => buildMembers(user, deviceId, adapters, peers, profiles), [user, deviceId, adapters, peers, profiles]);

  return (
    <aside className="members-panel" aria-label="在线成员">
      <div className="members-head">
        <span>成员</span>
        <span>{members.length}</span>
      </div>
      <div className="members-body">
        {members.map((m) => (
          <button
            key={m.key}
            type="button"
            className={`member member-${m.kind}`}
            disabled={m.kind === "self"}
            title={m.kind === "self" ? "当前账号" : m.kind === "agent" ? `打开 @${m.label} 终端会话` : `和 ${m.label} 单独聊天`}
            onClick={() => (m.kind === "agent" ? onPickAgent(m.id) : m.kind === "person" ? onPickPerson(m.id) : undefined)}
          >
            <Avatar seed={m.id || m.label} label={m.label} src={m.avatarUrl} className={m.kind === "agent" ? "inverted" : undefined} />
            <span className="member-text">
              <span className="member-name">{m.label}</span>
              <span className="member-sub">{m.subtitle}</span>
            </span>
          </button>
        ))}
      </div>
    </aside>
  );
}
