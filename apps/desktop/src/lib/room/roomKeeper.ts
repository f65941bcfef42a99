// Keeps what an open room showed: own and received messages in the store, the run and
// approval records that lag behind their entries, the room's relay number, and the room
// list's preview (written once when a long backlog is through, not per message).
import { notifyRoomsChanged } from "../storage";
import type { OutboxEntry, Storage, StoredEvent } from "../storage/types";
import type { RelayCursor } from "./catchUp";
import { isCopyOf } from "./ownFrames";
import type { EnvelopeMeta, RelayEnvelope } from "./relayEnvelope";
import type { RunRecord } from "./runTracker";

/** The room list shows at most this much of the last message. */
export const PREVIEW_MAX_UNITS = 120;
/**
 * How often a running agent's stored record and the room's relay number are brought up to
 * date while only unstored frames (agent output) arrive.
 */
export const PERSIST_INTERVAL_MS = 2000;

/** The fields of a stored event that differ between events. */
export type EventFields = Pick<StoredEvent, "blockId" | "ts" | "senderId" | "type" | "body">;

/** Background writes are not reported; this keeps their failures quiet. */
export function quietly(work: Promise<unknown>): void {
  work.catch(() => {});
}

export interface RoomKeeperOptions {
  roomId: string;
  /** The run and approval records that lag behind their entries, taken once. */
  takeDirty: () => RunRecord[];
  /** Where the room's relay numbering stands, or null before the session has read the store. */
  cursor: () => RelayCursor | null;
}

export class RoomKeeper {
  private storage: Storage | null = null;
  private persistTimer: ReturnType<typeof setTimeout> | null = null;
  /** The room preview a backlog left, written once the backlog is through instead of per message. */
  private backlogPreview: { text: string; ts: number } | null = null;

  constructor(private readonly options: RoomKeeperOptions) {}

  /** The open store, or null. */
  held(): Storage | null {
    return this.storage;
  }

  open(storage: Storage): void {
    this.storage = storage;
  }

  /** Stores what lags behind and the preview a backlog left, then lets the store go. */
  close(): void {
    this.persist();
    if (this.backlogPreview) this.bumpRoom(this.backlogPreview.text, this.backlogPreview.ts);
    this.backlogPreview = null;
    if (this.persistTimer !== null) clearTimeout(this.persistTimer);
    this.persistTimer = null;
    this.storage = null;
  }

  event(fields: EventFields): StoredEvent {
    return { seq: 0, serverSeq: null, roomId: this.options.roomId, senderKind: "human", sig: null, ...fields };
  }

  /** Everything up to `seq` counts as read. */
  markRead(seq: number): void {
    if (this.storage) quietly(this.storage.setReadCursor(this.options.roomId, seq).then(notifyRoomsChanged));
  }

  /** Writes an own message, then refreshes the room's preview once it is stored. */
  storeOwn(fields: EventFields, preview: string): void {
    const storage = this.storage;
    if (!storage) return;
    quietly(storage.appendEvent(this.event(fields)).then(() => this.bumpRoomWith(storage, preview, fields.ts)));
  }

  /** Writes an event the room made itself, such as a mark where history is missing. */
  storeNotice(fields: EventFields): void {
    if (this.storage) quietly(this.storage.appendEvent(this.event(fields)));
  }

  /**
   * Stores a received message; a numbered one raises the number held after it. `ownDevice`: the
   * message as relayed when this device sent it from another window. That window, when in this
   * same browser, stored its own copy and keeps the frame in the shared outbox until a replay
   * confirms it; the message is not stored twice then.
   */
  storeReceived(event: StoredEvent, ownDevice: RelayEnvelope | null): void {
    const storage = this.storage;
    if (!storage) return;
    if (!ownDevice) {
      quietly(storage.appendEvent(event));
      if (event.serverSeq !== null) this.persistSoon(true);
      return;
    }
    const holds = (e: OutboxEntry) => e.deviceId === ownDevice.deviceId && e.state === "sent" && isCopyOf({ frame: e.frame, connId: e.connId ?? null, afterSeq: e.afterSeq }, ownDevice);
    quietly(
      storage
        .listOutbox(this.options.roomId)
        .then((entries) => (entries.some(holds) ? undefined : storage.appendEvent(event)))
        .then(() => this.persistSoon(true)),
    );
  }

  /** Keeps the room's preview current; a long backlog writes it once, when it is through. */
  receivedPreview(preview: string, meta: EnvelopeMeta | undefined, ts: number): void {
    const cursor = this.options.cursor();
    if (meta && cursor?.isBacklog(meta) && !cursor.backlogThrough(meta)) {
      this.backlogPreview = { text: preview, ts };
      return;
    }
    // A newer preview replaces whatever the backlog left.
    this.backlogPreview = null;
    this.bumpRoom(preview, ts);
  }

  /** After each numbered frame: the preview a backlog left is written once the backlog is through. */
  afterFrame(meta: EnvelopeMeta): void {
    if (!this.backlogPreview || !this.options.cursor()?.backlogThrough(meta)) return;
    this.bumpRoom(this.backlogPreview.text, this.backlogPreview.ts);
    this.backlogPreview = null;
  }

  /** Stores lagging runs and approvals and the room's relay number: now, or within PERSIST_INTERVAL_MS. */
  persistSoon(now = false): void {
    if (now) return this.persist();
    this.persistTimer ??= setTimeout(() => {
      this.persistTimer = null;
      this.persist();
    }, PERSIST_INTERVAL_MS);
  }

  private persist(): void {
    if (this.persistTimer !== null) clearTimeout(this.persistTimer);
    this.persistTimer = null;
    const storage = this.storage;
    if (!storage) return;
    for (const { event, whenStored } of this.options.takeDirty()) {
      const write = storage.putEvent(event);
      quietly(whenStored ? write.then(whenStored) : write);
    }
    // Started after the writes above, so the number never covers frames whose record is not stored.
    const seq = this.options.cursor()?.highestHeld();
    if (seq !== undefined) quietly(storage.raiseRoomSeq(this.options.roomId, seq));
  }

  private bumpRoom(preview: string, ts: number): void {
    if (this.storage) quietly(this.bumpRoomWith(this.storage, preview, ts));
  }

  private async bumpRoomWith(storage: Storage, preview: string, ts: number): Promise<void> {
    await storage.bumpRoomActivity(this.options.roomId, preview.slice(0, PREVIEW_MAX_UNITS), ts, 0, false);
    notifyRoomsChanged();
  }
}
