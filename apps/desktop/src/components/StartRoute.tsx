import { useEffect, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { useAuth } from "../lib/auth/AuthProvider";
import { readLastAccount } from "../lib/auth/lastAccount";
import { afterSignInPath } from "../lib/auth/pendingInvite";
import { LoadingView } from "./lazyView";

/**
 * The start address: a signed-in user goes on to the rooms (or the invitation that waited), anyone
 * else gets `signIn`. While a known account is being restored the sign-in page is neither shown
 * nor fetched: it would only stand between that user and the room list.
 */
export function StartRoute({ signIn }: { signIn: ReactNode }) {
  const { status } = useAuth();
  const navigate = useNavigate();
  useEffect(() => {
    if (status === "authenticated") navigate(afterSignInPath(), { replace: true });
  }, [status, navigate]);
  const signingIn = status === "authenticated" || (status === "loading" && readLastAccount() !== null);
  return signingIn ? <LoadingView /> : signIn;
}
