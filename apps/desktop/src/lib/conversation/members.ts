// The entries of the members panel: the user, the room's agents, the other connections.
import type { AuthUser, PublicProfile, RoomAdapter } from "../auth/authTypes";
import type { Peer } from "../room/types";

export interface Member {
  /** Stable React key. */
  key: string;
  id: string;
  label: string;
  subtitle: string;
  avatarUrl: string | null;
  kind: "self" | "agent" | "person";
}

/** A device id without an account name shows this many characters. */
const SHORT_DEVICE_CHARS = 10;

export function selfLabel(user: AuthUser | null): string {
  return user?.display_name || user?.username || user?.email || "我";
}

export function buildMembers(
  user: AuthUser | null,
  deviceId: string,
  adapters: readonly RoomAdapter[],
  peers: readonly Peer[],
  profiles: ReadonlyMap<string, PublicProfile>,
): Member[] {
  const out: Member[] = [
    { key: "self", id: user?.id ?? deviceId, label: selfLabel(user), subtitle: "当前账号", avatarUrl: user?.avatar_url ?? null, kind: "self" },
  ];
  for (const a of adapters) {
    out.push({ key: `agent:${a.id}`, id: a.id, label: a.id, subtitle: a.description || "AI 终端", avatarUrl: null, kind: "agent" });
  }
  for (const p of peers) {
    const profile = profiles.get(p.device_id);
    const anon = p.device_id.startsWith("anon-");
    out.push({
      key: `peer:${p.conn_id}`,
      id: profile?.id ?? p.device_id,
      label: profile?.display_name || profile?.username || (anon ? "匿名用户" : p.device_id.slice(0, SHORT_DEVICE_CHARS)),
      subtitle: anon ? p.device_id : "在线",
      avatarUrl: profile?.avatar_url ?? null,
      kind: "person",
    });
  }
  return out;
}

/** Account ids among the peers whose profile is not held yet. */
export function profilesToFetch(peers: readonly Peer[], held: ReadonlyMap<string, PublicProfile>): string[] {
  const ids = new Set<string>();
  for (const p of peers) if (p.device_id.startsWith("usr_") && !held.has(p.device_id)) ids.add(p.device_id);
  return [...ids];
}
