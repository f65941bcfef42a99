import { useCallback, useLayoutEffect, useRef } from "react";
import type { DialogApi } from "../dialogApi";
import { exchangeLink, logout } from "./authApi";
import { useAuth, type AuthUser } from "./AuthProvider";

/** Which kind of mail carried the link. */
export type LinkKind = "signin" | "reset";

export type LinkOutcome =
  | { signedIn: true; session: string; kind: LinkKind; user: AuthUser }
  /** Another account was signed in and the user kept it. */
  | { signedIn: false };

interface Resolved {
  session: string;
  user: AuthUser;
  kind: LinkKind;
}

/**
 * The session behind a link's token: a mailed link works once, its token exchanged for a fresh
 * session. A token the service does not know as a link is refused, never tried as a session:
 * a crafted link would otherwise sign a signed-out page into someone else's account.
 */
export async function resolveLinkToken(token: string): Promise<Resolved> {
  const reply = await exchangeLink(token);
  return { session: reply.session, user: reply.user, kind: reply.kind === "reset" ? "reset" : "signin" };
}

/** Asks before a link replaces the signed-in account with another one. */
export function confirmSwitch(confirm: DialogApi["confirm"], current: AuthUser, next: AuthUser): Promise<boolean> {
  return confirm({
    title: "切换账号",
    message: `当前已登录 ${current.email}。\n这个链接将登录 ${next.email}。\n要切换到 ${next.email} 吗？`,
    confirmLabel: "切换账号",
    cancelLabel: "保持当前账号",
  });
}

// A link works only once, and a landing page's effect may run again (a re-render, the development
// double run) while the first run waits or right after it signed in: those share the first run.
// A later visit of the same link (after a sign-out, say) runs afresh, and the service refuses it.
interface Run {
  promise: Promise<LinkOutcome>;
  done?: LinkOutcome;
}
const runs = new Map<string, Run>();

/** Forgets the runs; for tests. */
export function forgetLinkRuns(): void {
  runs.clear();
}

/**
 * Signs in with a token from a link. When a different account is signed in, the user is asked
 * first, through `confirm`; a declined switch ends the session the link opened and keeps the
 * current account.
 */
export function useLinkSignIn(confirm: DialogApi["confirm"]): (token: string) => Promise<LinkOutcome> {
  const auth = useAuth();
  // Read at the time of use, so the operation stays the same object across renders; layout
  // effects run before the pages' own effects that call it.
  const latest = useRef({ auth, confirm });
  useLayoutEffect(() => {
    latest.current = { auth, confirm };
  });

  return useCallback((token: string) => {
    const earlier = runs.get(token);
    if (earlier) {
      const done = earlier.done;
      if (!done || (done.signedIn && done.session === latest.current.auth.session)) return earlier.promise;
      runs.delete(token);
    }
    const promise = (async (): Promise<LinkOutcome> => {
      const link = await resolveLinkToken(token);
      const { auth: now, confirm: ask } = latest.current;
      const current = now.status === "authenticated" ? now.user : null;
      if (current && current.id !== link.user.id && !(await confirmSwitch(ask, current, link.user))) {
        void logout(link.session).catch(() => {});
        return { signedIn: false };
      }
      await latest.current.auth.signInWithSession(link.session);
      return { signedIn: true, session: link.session, kind: link.kind, user: link.user };
    })();
    const run: Run = { promise };
    runs.set(token, run);
    promise.then(
      (outcome) => (run.done = outcome),
      // A failure may be worth another try (the service was unreachable).
      () => runs.delete(token),
    );
    return promise;
  }, []);
}
