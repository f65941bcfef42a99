import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { requestNotifyPermission } from "../alerts";
import { AuthNetworkError, fetchMe, logout, passwordLogin, passwordSignup } from "./authApi";
import type { AuthUser, SignInResponse } from "./authTypes";
import { clearPubkeyUploaded, ensurePubkeyUploaded } from "./pubkeyUpload";
import { readStoredSession, removeStoredSession, writeStoredSession } from "./sessionToken";

export type { AuthUser } from "./authTypes";

export type AuthStatus = "loading" | "anonymous" | "authenticated";

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
  session: string | null;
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
}

const SIGNED_OUT: Snapshot = { status: "anonymous", user: null, session: null };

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

const AuthContext = createContext<AuthState | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [snap, setSnap] = useState<Snapshot>({ status: "loading", user: null, session: null });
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
    setSnap({ status: "authenticated", user, session: token });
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
        clearPubkeyUploaded();
        try {
          await removeStoredSession();
        } catch (err) {
          console.warn("[auth] could not remove the stored session:", err);
        }
        if (current()) setSnap(SIGNED_OUT);
        return;
      }
      if (!current()) return;
      sessionRef.current = token;
      setSnap({ status: "authenticated", user, session: token });
      void ensurePubkeyUploaded(token, user.id, () => epoch.current === started);
    };
    void check();
    return () => {
      live = false;
      if (retry !== null) clearTimeout(retry);
      window.removeEventListener("beforeunload", onPageHide);
      window.removeEventListener("pagehide", onPageHide);
      window.removeEventListener("pageshow", onPageShow);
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
    setSnap(SIGNED_OUT);
    try {
      await removeStoredSession();
    } catch (err) {
      console.warn("[auth] could not remove the stored session:", err);
    }
  }, []);

  const setUser = useCallback((user: AuthUser) => {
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
