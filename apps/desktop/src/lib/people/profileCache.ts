// Names and faces of accounts, for everything that shows who said or did something: the
// public profile of each account, looked up once and shared by every screen. A profile is
// asked again when the person's connection joins a room (they may have changed it since),
// and when it is older than PROFILE_REFRESH_MS the next time it is shown.
import { useEffect, useSyncExternalStore } from "react";
import { getUserProfile } from "../auth/authApi";
import type { PublicProfile } from "../auth/authTypes";

export const PROFILE_REFRESH_MS = 5 * 60_000;
const ACCOUNT_PREFIX = "usr_";

interface Held {
  profile: PublicProfile | null;
  /** When the last answer came, or undefined while the first is awaited. */
  at: number | undefined;
  asking: boolean;
}

const held = new Map<string, Held>();
const listeners = new Set<() => void>();
let version = 0;

function changed(): void {
  version += 1;
  for (const listener of [...listeners]) listener();
}

export function isAccountId(id: string): boolean {
  return id.startsWith(ACCOUNT_PREFIX);
}

function ask(id: string): void {
  let entry = held.get(id);
  if (!entry) {
    entry = { profile: null, at: undefined, asking: false };
    held.set(id, entry);
  }
  if (entry.asking) return;
  entry.asking = true;
  const current = entry;
  void getUserProfile(id).then((profile) => {
    current.asking = false;
    current.at = Date.now();
    // A failed lookup keeps what was known: a name once shown does not turn back into an id.
    const usable = profile !== null && typeof profile === "object" ? profile : null;
    if (usable) current.profile = usable;
    changed();
  });
}

/** The held profile of an account id (null until known), asking for it when missing or old. */
export function lookupProfile(id: string, now = Date.now()): PublicProfile | null {
  if (!isAccountId(id)) return null;
  const entry = held.get(id);
  if (!entry || (entry.at !== undefined && now - entry.at >= PROFILE_REFRESH_MS)) ask(id);
  return entry?.profile ?? null;
}

/** Asks again now: the person has just (re)connected and may have changed their name or picture. */
export function refreshProfile(id: string): void {
  if (isAccountId(id)) ask(id);
}

/** The signed-in account's own profile, known without asking; a change shows at once. */
export function rememberProfile(profile: PublicProfile): void {
  const entry = held.get(profile.id);
  const same =
    entry?.profile &&
    entry.profile.display_name === profile.display_name &&
    entry.profile.username === profile.username &&
    entry.profile.avatar_url === profile.avatar_url;
  if (same) return;
  held.set(profile.id, { profile, at: Date.now(), asking: entry?.asking ?? false });
  changed();
}

/** The name shown for an account: nickname, else handle, else `fallback`. */
export function personName(profile: PublicProfile | null, fallback: string): string {
  return profile?.display_name || profile?.username || fallback;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const getVersion = () => version;

/** The profile of `id` (null for ids that are not accounts, or until it is known); redraws when it changes. */
export function useProfile(id: string): PublicProfile | null {
  useSyncExternalStore(subscribe, getVersion);
  const profile = isAccountId(id) ? (held.get(id)?.profile ?? null) : null;
  // Asked after drawing: a lookup answers through the store, never during a render.
  useEffect(() => {
    lookupProfile(id);
  }, [id]);
  return profile;
}

/** Profiles of several ids at once, keyed by id; redraws when any changes. */
export function useProfiles(ids: readonly string[]): ReadonlyMap<string, PublicProfile> {
  useSyncExternalStore(subscribe, getVersion);
  const key = ids.join("\n");
  useEffect(() => {
    for (const id of key.split("\n")) if (id) lookupProfile(id);
  }, [key]);
  const out = new Map<string, PublicProfile>();
  for (const id of ids) {
    const profile = held.get(id)?.profile;
    if (profile) out.set(id, profile);
  }
  return out;
}

/** Forgets everything; for tests. */
export function clearProfilesForTest(): void {
  held.clear();
  changed();
}
