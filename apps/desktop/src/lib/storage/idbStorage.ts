import { openDB, type DBSchema, type IDBPDatabase } from "idb";
import type { ListEventsOptions, OutboxEntry, RoomSync, ScanPageOptions, SearchOptions, Storage, StoredEvent, StoredRoom, StoredRunBody } from "./types";

export const DB_NAME = "tessary";
/**
 * 2: adds `room_sync`, the highest relay number held per room. 3: adds `outbox`, own messages
 * not yet known to be delivered. 4: adds `run_output`, and moves the output of stored runs
 * there out of their events. The upgrade creates whatever is missing, from any older version.
 */
export const DB_VERSION = 4;
export const STORE_EVENTS = "events";
export const STORE_ROOMS = "rooms";
export const STORE_META = "meta";
export const STORE_ROOM_SYNC = "room_sync";
export const STORE_OUTBOX = "outbox";
/**
 * Agent runs' kept output, by the run's `blockId`. A room of a day's runs holds megabytes of
 * it; kept apart from the events, opening the room reads none of it for the finished runs.
 */
export const STORE_RUN_OUTPUT = "run_output";

/** Upper bound of a room's `seq` range: the largest integer a key can hold exactly. */
const MAX_SEQ = Number.MAX_SAFE_INTEGER;
/** Events read by one request of a newest-first walk. */
const SCAN_WINDOW_EVENTS = 100;

interface MetaRecord {
  key: string;
  value: string;
}

interface RunOutputRecord {
  blockId: string;
  content: string;
}

interface TessaryDb extends DBSchema {
  events: {
    key: number;
    value: StoredEvent;
    indexes: { by_block_id: string; by_ts: number; by_room_seq: [string, number] };
  };
  rooms: { key: string; value: StoredRoom };
  meta: { key: string; value: MetaRecord };
  room_sync: { key: string; value: RoomSync };
  outbox: { key: number; value: OutboxEntry; indexes: { by_room: [string, number] } };
  run_output: { key: string; value: RunOutputRecord };
}

type Db = IDBPDatabase<TessaryDb>;

export async function openIdbStorage(): Promise<Storage> {
  const db = await openDB<TessaryDb>(DB_NAME, DB_VERSION, {
    upgrade(database, _oldVersion, _newVersion, tx) {
      // Create only what is missing: an older database keeps its data untouched.
      const events = database.objectStoreNames.contains(STORE_EVENTS)
        ? tx.objectStore(STORE_EVENTS)
        : database.createObjectStore(STORE_EVENTS, { keyPath: "seq", autoIncrement: true });
      if (!events.indexNames.contains("by_block_id")) events.createIndex("by_block_id", "blockId", { unique: true });
      if (!events.indexNames.contains("by_ts")) events.createIndex("by_ts", "ts");
      if (!events.indexNames.contains("by_room_seq")) events.createIndex("by_room_seq", ["roomId", "seq"]);
      if (!database.objectStoreNames.contains(STORE_ROOMS)) database.createObjectStore(STORE_ROOMS, { keyPath: "id" });
      if (!database.objectStoreNames.contains(STORE_META)) database.createObjectStore(STORE_META, { keyPath: "key" });
      if (!database.objectStoreNames.contains(STORE_ROOM_SYNC)) database.createObjectStore(STORE_ROOM_SYNC, { keyPath: "roomId" });
      if (!database.objectStoreNames.contains(STORE_OUTBOX)) {
        database.createObjectStore(STORE_OUTBOX, { keyPath: "id", autoIncrement: true }).createIndex("by_room", ["roomId", "id"]);
      }
      if (!database.objectStoreNames.contains(STORE_RUN_OUTPUT)) {
        const output = database.createObjectStore(STORE_RUN_OUTPUT, { keyPath: "blockId" });
        // Runs stored before kept their output inside; the open waits for this move to commit.
        void (async () => {
          for (let cursor = await events.openCursor(); cursor; cursor = await cursor.continue()) {
            const [event, kept] = splitRunOutput(cursor.value);
            if (!kept) continue;
            await output.put(kept);
            await cursor.update(event);
          }
        })();
      }
    },
    blocked() {
      console.warn("[storage] another window holds the chat store at an older version: opening waits until it lets go");
    },
    blocking(_current, _wanted, event) {
      // A newer client in another window cannot upgrade the store while this one holds it open,
      // and would wait for as long as this window stays. This window's later reads and writes fail.
      (event.target as IDBDatabase).close();
      console.warn("[storage] chat store closed for a newer version opened in another window; reload this window to use it");
    },
  });
  return makeStorage(db);
}

const isRun = (event: StoredEvent): event is StoredEvent & { body: StoredRunBody } => event.type === "run";

/** The event as the events store keeps it, and a run's output, kept apart from it. */
function splitRunOutput(event: StoredEvent): [StoredEvent, RunOutputRecord | null] {
  if (!isRun(event) || typeof event.body?.content !== "string") return [event, null];
  return [{ ...event, body: { ...event.body, content: "" } }, { blockId: event.blockId, content: event.body.content }];
}

/** The run output store within a transaction. */
interface RunOutputReader {
  get(blockId: string): Promise<RunOutputRecord | undefined>;
}

/** Fills in, in place, the output of the runs among `events` that `wanted` picks. */
async function joinRunOutput(output: RunOutputReader, events: StoredEvent[], wanted: (run: StoredRunBody) => boolean = () => true): Promise<StoredEvent[]> {
  const reads: Promise<void>[] = [];
  // A plain loop: a room's events are thousands, its runs few.
  for (let i = 0; i < events.length; i++) {
    const event = events[i]!;
    if (!isRun(event) || !wanted(event.body)) continue;
    reads.push(
      output.get(event.blockId).then((kept) => {
        if (kept) events[i] = { ...event, body: { ...event.body, content: kept.content } };
      }),
    );
  }
  await Promise.all(reads);
  return events;
}

function roomRange(roomId: string, since?: number): IDBKeyRange {
  const lower = since === undefined ? 0 : since + 1;
  return IDBKeyRange.bound([roomId, lower], [roomId, MAX_SEQ]);
}

function searchableText(event: StoredEvent): string {
  if (event.type === "text" && typeof event.body.content === "string") return event.body.content;
  try {
    return JSON.stringify(event.body) ?? "";
  } catch {
    return "";
  }
}

/**
 * Runs `work` and resolves once its transaction has committed; a failed request or an
 * aborted transaction rejects, and neither failure is left unobserved.
 */
async function settle<T>(done: Promise<void>, work: Promise<T>): Promise<T> {
  const [result] = await Promise.all([work, done]);
  return result;
}

function makeStorage(db: Db): Storage {
  return {
    async appendEvent(event) {
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readwrite");
      const events = tx.objectStore(STORE_EVENTS);
      // The duplicate test and the insert share one transaction, so two appends of the
      // same block can never both pass the test.
      await settle(
        tx.done,
        (async () => {
          const existing = await events.index("by_block_id").getKey(event.blockId);
          if (existing !== undefined) return;
          // Without `seq` the key generator assigns it; a passed 0 would become the key.
          const [{ seq: _ignored, ...record }, output] = splitRunOutput(event);
          await events.add(record as StoredEvent);
          if (output) await tx.objectStore(STORE_RUN_OUTPUT).put(output);
        })(),
      );
    },

    async putEvent(event) {
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readwrite");
      const events = tx.objectStore(STORE_EVENTS);
      await settle(
        tx.done,
        (async () => {
          const existing = await events.index("by_block_id").getKey(event.blockId);
          const [{ seq: _ignored, ...record }, output] = splitRunOutput(event);
          if (existing === undefined) await events.add(record as StoredEvent);
          else await events.put({ ...record, seq: existing });
          if (output) await tx.objectStore(STORE_RUN_OUTPUT).put(output);
        })(),
      );
    },

    async getRoomSeq(roomId) {
      return (await db.get(STORE_ROOM_SYNC, roomId))?.highestSeq;
    },

    async raiseRoomSeq(roomId, seq) {
      // The events store is in the scope only to queue this behind the event writes before it.
      const tx = db.transaction([STORE_EVENTS, STORE_ROOM_SYNC], "readwrite");
      const sync = tx.objectStore(STORE_ROOM_SYNC);
      await settle(
        tx.done,
        (async () => {
          const held = await sync.get(roomId);
          if (held && held.highestSeq >= seq) return;
          await sync.put({ roomId, highestSeq: seq });
        })(),
      );
    },

    async listEvents(roomId, options: ListEventsOptions = {}) {
      const limit = options.limit && options.limit > 0 ? options.limit : Infinity;
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readonly");
      const index = tx.objectStore(STORE_EVENTS).index("by_room_seq");
      const output = tx.objectStore(STORE_RUN_OUTPUT);
      const range = roomRange(roomId, options.since);
      const wanted = options.withoutFinishedRunOutput ? (run: StoredRunBody) => !run.run?.isComplete : undefined;
      return settle(
        tx.done,
        (async () => {
          let out: StoredEvent[] = [];
          // Ascending reads use getAll: one request instead of one per event.
          if (!options.descending) out = await index.getAll(range, limit === Infinity ? undefined : limit);
          else {
            let cursor = await index.openCursor(range, "prev");
            while (cursor && out.length < limit) {
              out.push(cursor.value);
              cursor = out.length < limit ? await cursor.continue() : null;
            }
          }
          return joinRunOutput(output, out, wanted);
        })(),
      );
    },

    async searchMessages(query, options: SearchOptions = {}) {
      const needle = query.trim().toLowerCase();
      if (needle === "") return [];
      const limit = options.limit && options.limit > 0 ? options.limit : Infinity;
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readonly");
      const events = tx.objectStore(STORE_EVENTS);
      const output = tx.objectStore(STORE_RUN_OUTPUT);
      const roomId = options.roomId;
      return settle(
        tx.done,
        (async () => {
          const out: StoredEvent[] = [];
          let cursor = roomId === undefined ? await events.openCursor() : await events.index("by_room_seq").openCursor(roomRange(roomId));
          while (cursor && out.length < limit) {
            const [event] = await joinRunOutput(output, [cursor.value]);
            if (searchableText(event!).toLowerCase().includes(needle)) out.push(event!);
            cursor = out.length < limit ? await cursor.continue() : null;
          }
          return out;
        })(),
      );
    },

    async scanEventsPage({ roomId, before, maxEvents }: ScanPageOptions) {
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readonly");
      const store = tx.objectStore(STORE_EVENTS);
      const output = tx.objectStore(STORE_RUN_OUTPUT);
      const index = store.index("by_room_seq");
      return settle(
        tx.done,
        (async () => {
          let top: number;
          if (before !== undefined) {
            top = before - 1;
          } else {
            const last = roomId === undefined ? await store.openKeyCursor(null, "prev") : await index.openKeyCursor(roomRange(roomId), "prev");
            if (!last) return { events: [], next: null };
            top = last.primaryKey;
          }
          // One request per window of keys rather than one per event. Windows hold about
          // SCAN_WINDOW_EVENTS events: much larger reads cost more per event than a cursor.
          // Keys are dense in the store but sparse within one room, so the window adapts.
          const events: StoredEvent[] = [];
          let width = SCAN_WINDOW_EVENTS;
          while (top >= 1 && events.length < maxEvents) {
            const low = Math.max(1, top - width + 1);
            const chunk =
              roomId === undefined
                ? await store.getAll(IDBKeyRange.bound(low, top))
                : await index.getAll(IDBKeyRange.bound([roomId, low], [roomId, top]));
            for (let i = chunk.length - 1; i >= 0; i--) events.push(chunk[i]!);
            top = low - 1;
            if (chunk.length < SCAN_WINDOW_EVENTS / 2) width *= 2;
            else if (chunk.length > SCAN_WINDOW_EVENTS * 2) width = Math.max(SCAN_WINDOW_EVENTS, Math.floor(width / 2));
          }
          return { events: await joinRunOutput(output, events), next: top >= 1 ? top + 1 : null };
        })(),
      );
    },

    async upsertRoom(room) {
      await db.put(STORE_ROOMS, room);
    },

    async listRooms() {
      return db.getAll(STORE_ROOMS);
    },

    async getRoom(roomId) {
      return db.get(STORE_ROOMS, roomId);
    },

    async setReadCursor(roomId, seq) {
      const tx = db.transaction(STORE_ROOMS, "readwrite");
      await settle(
        tx.done,
        (async () => {
          const room = await tx.store.get(roomId);
          if (!room) return;
          await tx.store.put({ ...room, readCursor: Math.max(room.readCursor, seq), unread: 0, hasMention: false });
        })(),
      );
    },

    async deleteRoom(roomId) {
      await db.delete(STORE_ROOMS, roomId);
    },

    async deleteEventsOfRoom(roomId) {
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readwrite");
      const output = tx.objectStore(STORE_RUN_OUTPUT);
      await settle(
        tx.done,
        (async () => {
          let cursor = await tx.objectStore(STORE_EVENTS).index("by_room_seq").openCursor(roomRange(roomId));
          while (cursor) {
            if (isRun(cursor.value)) await output.delete(cursor.value.blockId);
            await cursor.delete();
            cursor = await cursor.continue();
          }
        })(),
      );
    },

    async getEvent(blockId) {
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readonly");
      const output = tx.objectStore(STORE_RUN_OUTPUT);
      return settle(
        tx.done,
        (async () => {
          const event = await tx.objectStore(STORE_EVENTS).index("by_block_id").get(blockId);
          return event && (await joinRunOutput(output, [event]))[0];
        })(),
      );
    },

    async deleteEvent(blockId) {
      const tx = db.transaction([STORE_EVENTS, STORE_RUN_OUTPUT], "readwrite");
      const events = tx.objectStore(STORE_EVENTS);
      await settle(
        tx.done,
        (async () => {
          const key = await events.index("by_block_id").getKey(blockId);
          if (key === undefined) return;
          await events.delete(key);
          await tx.objectStore(STORE_RUN_OUTPUT).delete(blockId);
        })(),
      );
    },

    async bumpRoomActivity(roomId, preview, ts, unreadDelta, mention) {
      const tx = db.transaction(STORE_ROOMS, "readwrite");
      await settle(
        tx.done,
        (async () => {
          const room = await tx.store.get(roomId);
          if (!room) return;
          await tx.store.put({
            ...room,
            lastMsgText: preview,
            lastMsgTs: ts,
            unread: Math.max(0, room.unread + unreadDelta),
            hasMention: room.hasMention || mention,
          });
        })(),
      );
    },

    async addOutboxEntry(entry) {
      const { id: _unset, ...record } = entry;
      return db.add(STORE_OUTBOX, record as OutboxEntry);
    },

    async listOutbox(roomId) {
      return db.getAllFromIndex(STORE_OUTBOX, "by_room", IDBKeyRange.bound([roomId, 0], [roomId, MAX_SEQ]));
    },

    async putOutboxEntry(entry) {
      await db.put(STORE_OUTBOX, entry);
    },

    async deleteOutboxEntry(id) {
      await db.delete(STORE_OUTBOX, id);
    },

    async getMeta(key) {
      return (await db.get(STORE_META, key))?.value;
    },

    async setMeta(key, value) {
      await db.put(STORE_META, { key, value });
    },

    close() {
      db.close();
    },
  };
}
