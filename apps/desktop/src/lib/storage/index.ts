import type { Storage } from "./types";

export type { ListEventsOptions, OutboxEntry, OutboxState, ScanPage, ScanPageOptions, SearchOptions, Storage, StoredEvent, StoredRoom } from "./types";
export { notifyRoomsChanged, onRoomsChanged } from "./roomBus";

let opening: Promise<Storage> | null = null;

/**
 * The one store of this client run. The database code is a separate chunk, loaded on
 * first use; a failed opening is kept and not retried until the next run.
 */
export function getStorage(): Promise<Storage> {
  opening ??= import("./idbStorage").then((m) => m.openIdbStorage());
  return opening;
}
