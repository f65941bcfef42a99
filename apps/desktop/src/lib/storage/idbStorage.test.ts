import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { openDB } from "idb";
import { DB_NAME, STORE_EVENTS, STORE_RUN_OUTPUT, openIdbStorage } from "./idbStorage";
import { notifyRoomsChanged, onRoomsChanged } from "./roomBus";
import type { Storage, StoredEvent, StoredRoom } from "./types";

function event(roomId: string, blockId: string, content = blockId, extra: Partial<StoredEvent> = {}): StoredEvent {
  return {
    seq: 0,
    blockId,
    serverSeq: null,
    roomId,
    ts: 1,
    senderId: "peer",
    senderKind: "human",
    type: "text",
    body: { content, mentions: [] },
    sig: null,
    ...extra,
  };
}

function run(roomId: string, blockId: string, output: string, isComplete: boolean): StoredEvent {
  return event(roomId, blockId, output, {
    senderId: "coder",
    senderKind: "agent",
    type: "run",
    body: { content: output, run: { adapterId: "coder", invocationId: blockId, isComplete } },
  });
}

/** What the database itself holds: each event's content, and the run output kept apart. */
async function rawContents(): Promise<{ events: Record<string, unknown>; output: Record<string, string> }> {
  const db = await openDB(DB_NAME);
  const events = Object.fromEntries((await db.getAll(STORE_EVENTS)).map((e: StoredEvent) => [e.blockId, e.body.content]));
  const output = Object.fromEntries((await db.getAll(STORE_RUN_OUTPUT)).map((o: { blockId: string; content: string }) => [o.blockId, o.content]));
  db.close();
  return { events, output };
}

/** A fresh database as an older client made it: version 1, 2 (relay numbers) or 3 (outbox). */
function olderDatabase(version: number) {
  globalThis.indexedDB = new IDBFactory();
  return openDB(DB_NAME, version, {
    upgrade(db) {
      const events = db.createObjectStore("events", { keyPath: "seq", autoIncrement: true });
      events.createIndex("by_block_id", "blockId", { unique: true });
      events.createIndex("by_ts", "ts");
      events.createIndex("by_room_seq", ["roomId", "seq"]);
      db.createObjectStore("rooms", { keyPath: "id" });
      db.createObjectStore("meta", { keyPath: "key" });
      if (version >= 2) db.createObjectStore("room_sync", { keyPath: "roomId" });
      if (version >= 3) db.createObjectStore("outbox", { keyPath: "id", autoIncrement: true }).createIndex("by_room", ["roomId", "id"]);
    },
  });
}

function room(id: string, extra: Partial<StoredRoom> = {}): StoredRoom {
  return { id, name: id, lastMsgId: null, lastMsgText: null, lastMsgTs: null, unread: 0, hasMention: false, readCursor: 0, joinedAt: 1, pinned: false, ...extra };
}

let store: Storage;

beforeEach(async () => {
  // A fresh, empty database for every test.
  globalThis.indexedDB = new IDBFactory();
  store = await openIdbStorage();
});

describe("events", () => {
  it("a second append of the same blockId succeeds and changes nothing", async () => {
    await store.appendEvent(event("r", "dup", "first"));
    await store.appendEvent(event("r", "dup", "second"));
    const events = await store.listEvents("r");
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ seq: 1, body: { content: "first" } });
  });

  it("concurrent appends of one block store it once", async () => {
    await Promise.all([store.appendEvent(event("r", "x")), store.appendEvent(event("r", "x")), store.appendEvent(event("r", "y"))]);
    expect((await store.listEvents("r")).map((e) => e.blockId)).toEqual(["x", "y"]);
  });

  it("ranges: since, limit, descending, and other rooms kept apart", async () => {
    for (let i = 1; i <= 30; i++) await store.appendEvent(event(i % 2 ? "odd" : "even", `b${i}`));
    const seqs = async (opts: Parameters<Storage["listEvents"]>[1]) => (await store.listEvents("odd", opts)).map((e) => e.seq);
    expect(await seqs({ since: 5 })).toEqual([7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29]);
    expect(await seqs({ limit: 10, descending: true })).toEqual([29, 27, 25, 23, 21, 19, 17, 15, 13, 11]);
    expect(await seqs({ limit: 3 })).toEqual([1, 3, 5]);
    expect(await seqs({ limit: 0, since: 25 })).toEqual([27, 29]);
    expect(await store.listEvents("none")).toEqual([]);
  });

  it("after deleting a room's events the next seq is still higher than any used", async () => {
    await store.appendEvent(event("a", "a1"));
    await store.appendEvent(event("a", "a2"));
    await store.appendEvent(event("b", "b1"));
    await store.deleteEventsOfRoom("a");
    expect(await store.listEvents("a")).toEqual([]);
    expect(await store.listEvents("b")).toHaveLength(1);
    await store.appendEvent(event("a", "a3"));
    expect((await store.listEvents("a"))[0]!.seq).toBe(4);
  });

  it("search: trimmed, any letter case, text content or the JSON of other bodies, by room and limit", async () => {
    const attachment = { kind: "image" as const, name: "Diagram.PNG", mime: "image/png", dataUrl: "data:image/png;base64,AA==", size: 1 };
    await store.appendEvent(event("r1", "t1", "Build the Diagram"));
    await store.appendEvent(event("r2", "t2", "diagram two"));
    await store.appendEvent(event("r1", "a1", "", { type: "attachment", body: { content: "", attachment } }));
    await store.appendEvent(event("r1", "t3", "nothing here"));
    const ids = async (q: string, o?: Parameters<Storage["searchMessages"]>[1]) => (await store.searchMessages(q, o)).map((e) => e.blockId);
    expect(await ids("  DIAGRAM ")).toEqual(["t1", "t2", "a1"]);
    expect(await ids("diagram", { roomId: "r1" })).toEqual(["t1", "a1"]);
    expect(await ids("diagram", { limit: 2 })).toEqual(["t1", "t2"]);
    expect(await ids("   ")).toEqual([]);
  });
});

describe("run output", () => {
  it("is kept apart from the events, given back by every read unless a finished run's is left out, and deleted with its run", async () => {
    await store.appendEvent(event("r", "t", "chat"));
    await store.putEvent(run("r", "done", "\x1b[32mall green\x1b[0m\n", true));
    await store.putEvent(run("r", "live", "still going\n", false));
    await store.putEvent(run("q", "other", "elsewhere\n", true));
    expect(await rawContents()).toEqual({
      events: { t: "chat", done: "", live: "", other: "" },
      output: { done: "\x1b[32mall green\x1b[0m\n", live: "still going\n", other: "elsewhere\n" },
    });

    const contents = (events: StoredEvent[]) => events.map((e) => [e.blockId, e.body.content]);
    expect(contents(await store.listEvents("r"))).toEqual([
      ["t", "chat"],
      ["done", "\x1b[32mall green\x1b[0m\n"],
      ["live", "still going\n"],
    ]);
    expect(contents(await store.listEvents("r", { withoutFinishedRunOutput: true, descending: true }))).toEqual([
      ["live", "still going\n"],
      ["done", ""],
      ["t", "chat"],
    ]);
    expect((await store.getEvent("done"))?.body).toMatchObject({ content: "\x1b[32mall green\x1b[0m\n", run: { isComplete: true } });
    expect(contents((await store.scanEventsPage({ roomId: "r", maxEvents: 10 })).events)).toEqual(contents(await store.listEvents("r", { descending: true })));
    expect((await store.searchMessages("ALL GREEN")).map((e) => e.blockId)).toEqual(["done"]);

    // A later write of a run replaces its output as well.
    await store.putEvent(run("r", "live", "still going\ndone now\n", true));
    expect((await store.getEvent("live"))?.body.content).toBe("still going\ndone now\n");

    await store.deleteEvent("done");
    await store.deleteEventsOfRoom("q");
    expect(await rawContents()).toEqual({ events: { t: "chat", live: "" }, output: { live: "still going\ndone now\n" } });
  });

  it("stored inside the events of a third-version database, it moves out on upgrade", async () => {
    const old = await olderDatabase(3);
    for (const e of [event("r", "t", "chat"), run("r", "done", "\x1b[31mred\x1b[0m\n", true), run("r", "live", "half\n", false)]) {
      const { seq: _s, ...record } = e;
      await old.add("events", record);
    }
    old.close();

    const upgraded = await openIdbStorage();
    expect((await upgraded.listEvents("r")).map((e) => [e.seq, e.blockId, e.body.content])).toEqual([
      [1, "t", "chat"],
      [2, "done", "\x1b[31mred\x1b[0m\n"],
      [3, "live", "half\n"],
    ]);
    upgraded.close();
    expect(await rawContents()).toEqual({ events: { t: "chat", done: "", live: "" }, output: { done: "\x1b[31mred\x1b[0m\n", live: "half\n" } });
  });
});

describe("updated events and relay numbers", () => {
  it("putEvent replaces an event in place: it keeps its seq, so its position in the room", async () => {
    await store.putEvent(event("r", "run", "line 1"));
    await store.appendEvent(event("r", "later"));
    await store.putEvent(event("r", "run", "line 1\nline 2"));
    const events = await store.listEvents("r");
    expect(events.map((e) => [e.seq, e.blockId, e.body.content])).toEqual([
      [1, "run", "line 1\nline 2"],
      [2, "later", "later"],
    ]);
  });

  it("a room's highest relay number only rises, and rooms are kept apart", async () => {
    expect(await store.getRoomSeq("r")).toBeUndefined();
    await Promise.all([store.raiseRoomSeq("r", 5), store.raiseRoomSeq("r", 9), store.raiseRoomSeq("r", 7), store.raiseRoomSeq("q", 1)]);
    expect(await store.getRoomSeq("r")).toBe(9);
    expect(await store.getRoomSeq("q")).toBe(1);
    // 0 is a number held: a room that was visited while it had no traffic.
    await store.raiseRoomSeq("z", 0);
    expect(await store.getRoomSeq("z")).toBe(0);
  });

  it.each([
    ["first version", 1],
    ["second version (relay numbers)", 2],
  ])("a database of the %s opens with its data and gains what later versions added", async (_name, version) => {
    const old = await olderDatabase(version);
    const { seq: _s, ...record } = event("r", "kept");
    await old.add("events", record);
    if (version >= 2) await old.put("room_sync", { roomId: "r", highestSeq: 2 });
    old.close();
    const upgraded = await openIdbStorage();
    expect((await upgraded.listEvents("r")).map((e) => e.blockId)).toEqual(["kept"]);
    expect(await upgraded.getRoomSeq("r")).toBe(version >= 2 ? 2 : undefined);
    await upgraded.raiseRoomSeq("r", 3);
    expect(await upgraded.getRoomSeq("r")).toBe(3);
    const id = await upgraded.addOutboxEntry({ roomId: "r", deviceId: "usr_me", blockId: "kept", frame: "kept", queuedAt: 1, state: "pending", afterSeq: null });
    expect((await upgraded.listOutbox("r")).map((e) => [e.id, e.blockId])).toEqual([[id, "kept"]]);
  });
});

describe("rooms", () => {
  it("lists by id, replaces on upsert, and deleting a room keeps its events", async () => {
    await store.upsertRoom(room("zeta"));
    await store.upsertRoom(room("alpha"));
    await store.upsertRoom(room("alpha", { name: "Alpha" }));
    expect((await store.listRooms()).map((r) => [r.id, r.name])).toEqual([
      ["alpha", "Alpha"],
      ["zeta", "zeta"],
    ]);
    await store.appendEvent(event("zeta", "z1"));
    await store.deleteRoom("zeta");
    expect(await store.getRoom("zeta")).toBeUndefined();
    await store.upsertRoom(room("zeta"));
    expect(await store.listEvents("zeta")).toHaveLength(1);
  });

  it("a smaller read cursor is kept but unread and mention still clear", async () => {
    await store.upsertRoom(room("r", { readCursor: 10, unread: 3, hasMention: true }));
    await store.setReadCursor("r", 4);
    expect(await store.getRoom("r")).toMatchObject({ readCursor: 10, unread: 0, hasMention: false });
    await store.setReadCursor("r", 12);
    expect((await store.getRoom("r"))?.readCursor).toBe(12);
  });

  it("bumping never goes below 0 and never clears a mention", async () => {
    await store.upsertRoom(room("r", { unread: 2 }));
    await store.bumpRoomActivity("r", "hi", 50, -3, true);
    expect(await store.getRoom("r")).toMatchObject({ unread: 0, hasMention: true, lastMsgText: "hi", lastMsgTs: 50 });
    await store.bumpRoomActivity("r", "again", 60, 1, false);
    expect(await store.getRoom("r")).toMatchObject({ unread: 1, hasMention: true, lastMsgText: "again" });
  });

  it("concurrent bumps and cursor moves lose no change", async () => {
    await store.upsertRoom(room("r"));
    await Promise.all([store.bumpRoomActivity("r", "a", 1, 1, false), store.bumpRoomActivity("r", "b", 2, 1, false), store.setReadCursor("r", 9)]);
    expect(await store.getRoom("r")).toMatchObject({ unread: 0, readCursor: 9, lastMsgText: "b" });
    await Promise.all([store.setReadCursor("r", 10), store.bumpRoomActivity("r", "c", 3, 2, false)]);
    expect(await store.getRoom("r")).toMatchObject({ unread: 2, readCursor: 10 });
  });

  it("cursor and bump on a room without a record create none", async () => {
    await store.setReadCursor("ghost", 5);
    await store.bumpRoomActivity("ghost", "x", 1, 1, true);
    expect(await store.getRoom("ghost")).toBeUndefined();
    expect(await store.listRooms()).toEqual([]);
  });
});

describe("database", () => {
  it("meta pairs are stored and replaced", async () => {
    expect(await store.getMeta("k")).toBeUndefined();
    await store.setMeta("k", "1");
    await store.setMeta("k", "2");
    expect(await store.getMeta("k")).toBe("2");
  });

  it("opening an existing database again keeps every record", async () => {
    await store.upsertRoom(room("r"));
    await store.appendEvent(event("r", "e1"));
    store.close();
    const again = await openIdbStorage();
    expect(await again.listRooms()).toHaveLength(1);
    expect(await again.listEvents("r")).toHaveLength(1);
    await again.appendEvent(event("r", "e2"));
    expect((await again.listEvents("r")).map((e) => e.seq)).toEqual([1, 2]);
  });

  it("an open store gives way to a newer version opened elsewhere, which would otherwise wait for it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await store.appendEvent(event("r", "e1"));
    const newer = await openDB(DB_NAME, 99);
    expect(await newer.count(STORE_EVENTS)).toBe(1);
    newer.close();
    await expect(store.listEvents("r")).rejects.toThrow();
    warn.mockRestore();
  });

  it("getStorage opens once and does not retry a failed opening", async () => {
    vi.resetModules();
    const open = vi.fn(() => {
      throw new Error("no database here");
    });
    globalThis.indexedDB = { open } as unknown as IDBFactory;
    const { getStorage } = await import("./index");
    await expect(getStorage()).rejects.toThrow("no database here");
    await expect(getStorage()).rejects.toThrow("no database here");
    expect(open).toHaveBeenCalledTimes(1);
  });
});

describe("room change signal", () => {
  it("calls handlers in registration order until they are removed", () => {
    const calls: string[] = [];
    const offA = onRoomsChanged(() => calls.push("a"));
    const offB = onRoomsChanged(() => calls.push("b"));
    notifyRoomsChanged();
    offA();
    notifyRoomsChanged();
    offB();
    notifyRoomsChanged();
    expect(calls).toEqual(["a", "b", "b"]);
  });
});
