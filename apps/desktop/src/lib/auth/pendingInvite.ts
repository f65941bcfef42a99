// An invitation token carried across a detour through sign-in; window-scoped on purpose,
// so it is gone with the window and never outlives the visit that set it.
export const PENDING_INVITE_KEY = "tessary.pending_invite";

export function setPendingInvite(token: string): void {
  try {
    sessionStorage.setItem(PENDING_INVITE_KEY, token);
  } catch {
    // a store that refuses (private mode) just loses the detour
  }
}

export function takePendingInvite(): string | null {
  try {
    const token = sessionStorage.getItem(PENDING_INVITE_KEY);
    if (token !== null) sessionStorage.removeItem(PENDING_INVITE_KEY);
    return token;
  } catch {
    return null;
  }
}

/** Where a fresh sign-in continues: the invitation that waited for it, or the rooms. */
export function afterSignInPath(): string {
  const pending = takePendingInvite();
  return pending ? `/invite/${encodeURIComponent(pending)}` : "/rooms";
}
