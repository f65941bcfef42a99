// The entries of the members panel: the user, the room's agents, the other connections.
import type { AuthUser, PublicProfile, RoomAdapter } from "../auth/authTypes";
import { personName } from "../people/profileCache";
import type { Peer } from "../room/types";

export interface Member {
  /** Stable React key. */
  key: string;
  id: string;
  label: string;
  subtitle: string;
  avatarUrl: string | null;
  kind: "self" | "agent" | "person";
  /** How many connections a person holds in the room. */
  connections?: number;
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
  // One entry per person, however many windows or devices they are connected from.
  const connections = new Map<string, number>();
  for (const p of peers) connections.set(p.device_id, (connections.get(p.device_id) ?? 0) + 1);
  for (const [deviceId, count] of connections) {
    const profile = profiles.get(deviceId);
    const anon = deviceId.startsWith("anon-");
    const online = anon ? deviceId : "在线";
    out.push({
      key: `peer:${deviceId}`,
      id: profile?.id ?? deviceId,
      label: personName(profile ?? null, anon ? "匿名用户" : deviceId.slice(0, SHORT_DEVICE_CHARS)),
      subtitle: count > 1 ? `${online} · ${count} 个连接` : online,
      avatarUrl: profile?.avatar_url ?? null,
      kind: "person",
      connections: count,
    });
  }
  return out;
}
