import { useEffect, useMemo, useState } from "react";
import { getUserProfile } from "../../lib/auth/authApi";
import type { AuthUser, PublicProfile, RoomAdapter } from "../../lib/auth/authTypes";
import { buildMembers, profilesToFetch } from "../../lib/conversation/members";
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
  const [profiles, setProfiles] = useState<ReadonlyMap<string, PublicProfile>>(() => new Map());

  // Profiles of peers that are accounts, asked together; a newer peer list drops older answers.
  useEffect(() => {
    const wanted = profilesToFetch(peers, profiles);
    if (wanted.length === 0) return;
    let current = true;
    void Promise.all(wanted.map((id) => getUserProfile(id).then((p) => [id, p] as const))).then((answers) => {
      if (!current) return;
      const got = answers.filter((a): a is readonly [string, PublicProfile] => a[1] !== null && typeof a[1] === "object");
      if (got.length === 0) return;
      setProfiles((held) => new Map([...held, ...got]));
    });
    return () => {
      current = false;
    };
    // Only a change of the peer list asks again; a lookup that found nothing is not repeated until then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [peers]);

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
