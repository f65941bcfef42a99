import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { afterPaint } from "../afterPaint";
import { requestNotifyPermission } from "../alerts";
import { AuthApiError, AuthNetworkError, fetchMe, logout, passwordLogin, passwordSignup } from "./authApi";
import type { AuthUser, SignInResponse } from "./authTypes";
import { clearLastAccount, readLastAccount, writeLastAccount } from "./lastAccount";
import { clearPubkeyUploaded, ensurePubkeyUploaded } from "./pubkeyUpload";
import { readStoredSession, removeStoredSession, writeStoredSession } from "./sessionToken";

export type { AuthUser } from "./authTypes";

export type AuthStatus = "loading" | "anonymous" | "authenticated";

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
  session: string | null;
  /**
   * The start-up check could not reach the service (or it failed without refusing the token):
   * the stored session is kept, the last known account is used if there is one, and the check
   * is repeated until the service answers.
   */
  offline: boolean;
  /** Sign in with a token that arrived from outside (an e-mailed link). */
  signInWithSession(token: string): Promise<void>;
  signUpWithPassword(email: string, password: string): Promise<void>;
  signInWithPassword(email: string, password: string): Promise<void>;
  /** Never fails. */
  signOut(): Promise<void>;
  /** Replaces the in-memory account record (after a profile change). */
  setUser(user: AuthUser): void;
}

interface Snapshot {
  status: AuthStatus;
  user: AuthUser | null;
  session: string | null;
  offline: boolean;
}

const SIGNED_OUT: Snapshot = { status: "anonymous", user: null, session: null, offline: false };

/** A reply the service sends for a well-formed account. */
export function isAuthUser(v: unknown): v is AuthUser {
  if (typeof v !== "object" || v === null) return false;
  const u = v as Record<string, unknown>;
  return typeof u.id === "string" && typeof u.email === "string";
}

/** The message for a success reply that does not carry what a sign-in needs. */
export const MALFORMED_REPLY = "认证服务返回的数据无法识别";

function userOf(reply: { user?: unknown } | undefined | null): AuthUser {
  const user = reply?.user;
  if (!isAuthUser(user)) throw new Error(MALFORMED_REPLY);
  return user;
}

function signInOf(reply: SignInResponse | undefined | null): { token: string; user: AuthUser } {
  const user = userOf(reply);
  if (typeof reply?.session !== "string" || reply.session === "") throw new Error(MALFORMED_REPLY);
  return { token: reply.session, user };
}

/**
 * Wait before asking again after a start-up check lost its request while the page was being left:
 * when the page really goes, this never comes; when it stays (a cancelled navigation), it does.
 */
export const INTERRUPTED_CHECK_RETRY_MS = 1000;

/** Waits between start-up checks while the service cannot be reached: doubling up to the cap. */
export const OFFLINE_RETRY_MS = 5000;
export const OFFLINE_RETRY_MAX_MS = 60_000;

const AuthContext = createContext<AuthState | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [snap, setSnap] = useState<Snapshot>({ status: "loading", user: null, session: null, offline: false });
  // Bumped by every sign-in and sign-out; work started under an older epoch must not touch the state.
  const epoch = useRef(0);
  const sessionRef = useRef<string | null>(null);

  const applyAuth = useCallback(async (token: string, user: AuthUser) => {
    const mine = ++epoch.current;
    try {
      await writeStoredSession(token);
    } catch (err) {
      // The session still works for this run; it just will not be restored at the next start.
      console.warn("[auth] could not store the session token:", err);
    }
    if (epoch.current !== mine) return; // a later sign-in or sign-out won
    sessionRef.current = token;
    writeLastAccount(user);
    setSnap({ status: "authenticated", user, session: token, offline: false });
    void ensurePubkeyUploaded(token, user.id, () => epoch.current === mine);
    void requestNotifyPermission();
  }, []);

  // Start-up check: restore a stored token, once per holder.
  useEffect(() => {
    let live = true;
    // Leaving the page (a reload, a navigation) aborts its requests: that is no answer from the
    // service, and must not discard the stored session. A navigation can still be cancelled and
    // the page stay, so an answer that does come is taken, and a lost one is asked again.
    let leaving = false;
    let retry: ReturnType<typeof setTimeout> | null = null;
    let cancelUpload = () => {};
    let offlineAttempts = 0;
    const retryNow = () => {
      if (retry === null || offlineAttempts === 0) return;
      clearTimeout(retry);
      retry = null;
      void check();
    };
    const onPageHide = () => {
      leaving = true;
    };
    const onPageShow = () => {
      leaving = false;
    };
    // beforeunload as well: some engines stop the page's requests as soon as a navigation starts.
    window.addEventListener("beforeunload", onPageHide);
    window.addEventListener("pagehide", onPageHide);
    window.addEventListener("pageshow", onPageShow);
    // Back on the network: ask at once instead of waiting for the next retry.
    window.addEventListener("online", retryNow);
    const started = epoch.current;
    const current = () => live && epoch.current === started;
    const check = async () => {
      let token: string | null = null;
      try {
        token = await readStoredSession();
      } catch (err) {
        console.warn("[auth] could not read the stored session:", err);
      }
      if (!current()) return;
      if (!token) {
        setSnap(SIGNED_OUT);
        return;
      }
      // A known account starts at once from what was last confirmed; the check below then
      // confirms it, refreshes it, or signs out when the service refuses the token.
      const known = readLastAccount();
      if (known && sessionRef.current === null) {
        sessionRef.current = token;
        const held = token;
        setSnap((s) => (s.status === "loading" ? { status: "authenticated", user: known, session: held, offline: s.offline } : s));
      }
      let user: AuthUser;
      try {
        user = userOf(await fetchMe(token));
      } catch (err) {
        if (!current()) return;
        if (leaving && err instanceof AuthNetworkError) {
          retry = setTimeout(() => {
            retry = null;
            leaving = false;
            void check();
          }, INTERRUPTED_CHECK_RETRY_MS);
          return;
        }
        if (!(err instanceof AuthApiError && err.status === 401)) {
          // Not a refusal of the token: keep the session and go on as the last known account.
          console.warn("[auth] start-up check failed, working offline:", err instanceof Error ? err.message : err);
          const last = readLastAccount();
          if (last) sessionRef.current = token;
          const held = token;
          setSnap((s) => (last ? { status: "authenticated", user: s.user?.id === last.id ? s.user : last, session: held, offline: true } : { ...s, offline: true }));
          const delay = Math.min(OFFLINE_RETRY_MS * 2 ** offlineAttempts, OFFLINE_RETRY_MAX_MS);
          offlineAttempts += 1;
          retry = setTimeout(() => {
            retry = null;
            void check();
          }, delay);
          return;
        }
        clearPubkeyUploaded();
        clearLastAccount();
        sessionRef.current = null;
        try {
          await removeStoredSession();
        } catch (err) {
          console.warn("[auth] could not remove the stored session:", err);
        }
        if (current()) setSnap(SIGNED_OUT);
        return;
      }
      if (!current()) return;
      offlineAttempts = 0;
      sessionRef.current = token;
      writeLastAccount(user);
      setSnap({ status: "authenticated", user, session: token, offline: false });
      // The key's code is fetched for this: after the screen just set is painted, not before it.
      const confirmed = token;
      cancelUpload();
      cancelUpload = afterPaint(() => void ensurePubkeyUploaded(confirmed, user.id, current));
    };
    void check();
    return () => {
      live = false;
      if (retry !== null) clearTimeout(retry);
      cancelUpload();
      window.removeEventListener("beforeunload", onPageHide);
      window.removeEventListener("pagehide", onPageHide);
      window.removeEventListener("pageshow", onPageShow);
      window.removeEventListener("online", retryNow);
    };
  }, []);

  const signInWithSession = useCallback(
    async (token: string) => applyAuth(token, userOf(await fetchMe(token))),
    [applyAuth],
  );

  const signUpWithPassword = useCallback(
    async (email: string, password: string) => {
      const { token, user } = signInOf(await passwordSignup(email, password));
      await applyAuth(token, user);
    },
    [applyAuth],
  );

  const signInWithPassword = useCallback(
    async (email: string, password: string) => {
      const { token, user } = signInOf(await passwordLogin(email, password));
      await applyAuth(token, user);
    },
    [applyAuth],
  );

  const signOut = useCallback(async () => {
    const mine = ++epoch.current;
    const token = sessionRef.current;
    if (token) {
      try {
        await logout(token);
      } catch {
        // the local sign-out completes whatever the service said
      }
    }
    if (epoch.current !== mine) return; // a sign-in finished meanwhile
    sessionRef.current = null;
    clearPubkeyUploaded();
    clearLastAccount();
    setSnap(SIGNED_OUT);
    try {
      await removeStoredSession();
    } catch (err) {
      console.warn("[auth] could not remove the stored session:", err);
    }
  }, []);

  const setUser = useCallback((user: AuthUser) => {
    if (sessionRef.current) writeLastAccount(user);
    setSnap((s) => (s.status === "authenticated" ? { ...s, user } : s));
  }, []);

  const value = useMemo<AuthState>(
    () => ({ ...snap, signInWithSession, signUpWithPassword, signInWithPassword, signOut, setUser }),
    [snap, signInWithSession, signUpWithPassword, signInWithPassword, signOut, setUser],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const state = useContext(AuthContext);
  if (!state) throw new Error("useAuth must be inside <AuthProvider>");
  return state;
}
