import { useEffect, useState } from "react";
import { checkUsernameAvailable } from "../../lib/auth/authApi";
import { validateUsernameClient } from "../../lib/auth/username";
import type { UsernameAvail } from "../../lib/auth/authTypes";

/** Wait after the last keystroke before asking the service, so typing does not flood it. */
export const HANDLE_CHECK_DEBOUNCE_MS = 300;

export type HandleStatus =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "ok" }
  | { kind: "bad"; message: string };

const IDLE: HandleStatus = { kind: "idle" };
const CHECKING: HandleStatus = { kind: "checking" };

interface Check {
  open: boolean;
  text: string;
  current: string | null;
  /** The availability request; the account service's by default. */
  ask?: (handle: string) => Promise<UsernameAvail>;
}

/**
 * The handle editor's status. The local rule and the "unchanged" case are decided at once; any
 * other text is "checking" until the service, asked 300 ms after the last change, answers. A newer
 * change cancels both the pending wait and the use of a late answer.
 */
export function useHandleCheck({ open, text, current, ask = checkUsernameAvailable }: Check): HandleStatus {
  const [answer, setAnswer] = useState<{ handle: string; status: HandleStatus } | null>(null);
  const handle = text.trim();
  const rule = open ? validateUsernameClient(handle) : null;
  const needsAsking = open && rule === null && handle !== current;

  useEffect(() => {
    if (!needsAsking) return;
    let live = true;
    const timer = setTimeout(() => {
      ask(handle).then(
        (r) => {
          if (live) setAnswer({ handle, status: r.available ? { kind: "ok" } : { kind: "bad", message: r.reason || "不可用" } });
        },
        () => {
          if (live) setAnswer({ handle, status: IDLE });
        },
      );
    }, HANDLE_CHECK_DEBOUNCE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      // Coming back to this text later asks again rather than trusting an old answer.
      setAnswer(null);
    };
  }, [needsAsking, handle, ask]);

  if (!open) return IDLE;
  if (rule !== null) return { kind: "bad", message: rule };
  if (!needsAsking) return IDLE;
  return answer !== null && answer.handle === handle ? answer.status : CHECKING;
}
