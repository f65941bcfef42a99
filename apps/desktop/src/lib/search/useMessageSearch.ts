import { useEffect, useState } from "react";
import { getStorage } from "../storage";
import type { Storage } from "../storage/types";
import { normaliseQuery, scanMessages, type ScanEnd, type SearchHit } from "./messageSearch";

export interface MessageSearchState {
  hits: SearchHit[];
  /** Still reading older messages. */
  scanning: boolean;
  /** How the scan ended; null while it runs or when there is no query. */
  end: ScanEnd | null;
  /** The store could not be read. */
  failed: boolean;
}

const IDLE: MessageSearchState = { hits: [], scanning: false, end: null, failed: false };

/**
 * Hits for `query` (in `roomId` only, when given), growing as the scan reads older pages.
 * A new query or scope stops the running scan; its late pages are dropped.
 */
export function useMessageSearch(query: string, roomId: string | undefined, openStorage: () => Promise<Storage> = getStorage): MessageSearchState {
  const needle = normaliseQuery(query);
  const key = `${roomId ?? ""}\u0000${needle}`;
  const [state, setState] = useState<{ key: string; value: MessageSearchState }>({ key: "", value: IDLE });

  useEffect(() => {
    if (needle === "") return;
    const controller = new AbortController();
    const update = (change: (s: MessageSearchState) => MessageSearchState) =>
      setState((s) => (controller.signal.aborted ? s : { key, value: change(s.key === key ? s.value : { ...IDLE, scanning: true }) }));
    update((s) => s);
    void (async () => {
      try {
        const storage = await openStorage();
        const end = await scanMessages(storage, needle, {
          ...(roomId !== undefined ? { roomId } : {}),
          signal: controller.signal,
          onHits: (hits) => update((s) => ({ ...s, hits: [...s.hits, ...hits] })),
        });
        update((s) => ({ ...s, scanning: false, end }));
      } catch (err) {
        console.warn("[search] scan failed:", err);
        update((s) => ({ ...s, scanning: false, failed: true }));
      }
    })();
    return () => controller.abort();
  }, [key, needle, roomId, openStorage]);

  if (needle === "") return IDLE;
  return state.key === key ? state.value : { ...IDLE, scanning: true };
}
