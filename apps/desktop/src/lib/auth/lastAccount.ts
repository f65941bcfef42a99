import type { AuthUser } from "./authTypes";

/**
 * The account last confirmed by the service, so that a start without the service can go on as
 * that account. Not a secret: what the settings panel shows. Removed with the session.
 */
export const LAST_ACCOUNT_KEY = "tessary.account";

export function readLastAccount(): AuthUser | null {
  try {
    const raw = localStorage.getItem(LAST_ACCOUNT_KEY);
    if (!raw) return null;
    const u = JSON.parse(raw) as Partial<AuthUser> | null;
    return typeof u?.id === "string" && typeof u.email === "string" ? (u as AuthUser) : null;
  } catch {
    return null;
  }
}

export function writeLastAccount(user: AuthUser): void {
  try {
    localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(user));
  } catch {
    // without it, an offline start waits for the service instead
  }
}

export function clearLastAccount(): void {
  try {
    localStorage.removeItem(LAST_ACCOUNT_KEY);
  } catch {
    // nothing kept, nothing to remove
  }
}
