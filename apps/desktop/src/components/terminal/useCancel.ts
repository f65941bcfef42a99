// Cancel of one invocation: idle → cancelling (sent) → unresponded (no end within the wait)
// → idle (local clean-up). Completion returns it to idle whatever it was.
import { useCallback, useEffect, useRef, useState } from "react";
import type { CancelState } from "./terminalStatus";

/** Wait for the end marker after a cancel before offering local clean-up. */
export const CANCEL_TIMEOUT_MS = 5000;

export interface CancelControl {
  state: CancelState;
  /** Sends the cancel; only from "idle". */
  cancel(): void;
  /** Gives up waiting locally; sends nothing. */
  forceClean(): void;
}

export function useCancel(invocationId: string, isComplete: boolean, onCancel?: (invocationId: string) => void): CancelControl {
  const [stored, setStored] = useState<CancelState>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stop = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  useEffect(() => {
    if (isComplete) stop();
  }, [isComplete, stop]);
  useEffect(() => stop, [stop]);

  const state: CancelState = isComplete ? "idle" : stored;
  const cancel = () => {
    if (state !== "idle" || isComplete || !onCancel) return;
    setStored("cancelling");
    onCancel(invocationId);
    stop();
    timer.current = setTimeout(() => {
      timer.current = null;
      setStored((s) => (s === "cancelling" ? "unresponded" : s));
    }, CANCEL_TIMEOUT_MS);
  };
  const forceClean = () => {
    stop();
    setStored("idle");
  };
  return { state, cancel, forceClean };
}
