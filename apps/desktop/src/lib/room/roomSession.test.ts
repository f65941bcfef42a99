import { describe, expect, it, vi } from "vitest";
import { maybeNotify } from "../alerts";
import { getStorage, onRoomsChanged } from "../storage";
import type { Storage } from "../storage/types";
import { RELAY_MAX_FRAME_BYTES } from "./relayMessages";
import { RoomSession } from "./roomSession";
import { FakeWebSocket } from "./testing/fakeWebSocket";
import { FRAME_START_CASES } from "./testing/frameStartCases";
import type { RoomUser } from "./types";
import { chunk, DEVICE, eof, openRoom, room, settle, stored, withRoomFixture } from "./testing/roomFixture";

vi.mock("../alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../alerts")>()),
  maybeNotify: vi.fn(async () => {}),
}));

withRoomFixture();
describe("session start", () => {
  it("loads converted history, clears unread, and asks the relay for what followed the highest serverSeq", async () => {
    const roomsChanged = vi.fn();
    const off = onRoomsChanged(roomsChanged);
    const attachment = { kind: "image" as const, name: "a.png", mime: "image/png", dataUrl: "data:image/png;base64,AA==", size: 1 };
    const { roomId, storage, messages, ws } = await openRoom({
      setup: async (s, id) => {
        await s.upsertRoom(room(id, { unread: 4, hasMention: true }));
        await s.appendEvent(stored(id, "b1", "hello", { senderId: DEVICE, serverSeq: 7 }));
        await s.appendEvent(stored(id, "b2", JSON.stringify({ kind: "system", text: "no agent @x" })));
        await s.appendEvent(stored(id, "b3", "[coder#i1] <EOF>"));
        await s.appendEvent(stored(id, "b4", "[coder#i1] partial"));
        await s.appendEvent(stored(id, "b5", JSON.stringify({ kind: "terminal-input", invocation_id: "i", data: "x" })));
        await s.appendEvent(stored(id, "b6", "", { type: "attachment", body: { content: "", attachment }, serverSeq: 3 }));
        await s.appendEvent(stored(id, "b7", JSON.stringify({ kind: "chat-attachment", attachment: { ...attachment, caption: "cap" } })));
      },
    });
    expect(ws.url).toContain(`room=${roomId}`);
    expect(ws.url).toContain("since=7");
    expect(messages()).toEqual([
      { id: "b1", device: DEVICE, text: "hello", receivedAt: 1000, fromSelf: true },
      { id: "b2", device: "system", text: "no agent @x", receivedAt: 1000, isSystem: true },
      { id: "b4", device: "coder", text: "partial", receivedAt: 1000, isAgent: true },
      { id: "b6", device: "peer", text: "", receivedAt: 1000, attachment },
      { id: "b7", device: "peer", text: "cap", receivedAt: 1000, attachment: { ...attachment, caption: "cap" } },
    ]);
    await settle();
    const record = await storage.getRoom(roomId);
    expect(record).toMatchObject({ unread: 0, hasMention: false, readCursor: expect.any(Number) });
    expect(record!.readCursor).toBeGreaterThan(0);
    expect(roomsChanged).toHaveBeenCalled();
    off();
  });

  it.each<[string, (s: Storage, id: string) => Promise<void>, string | null]>([
    // A first visit loads the room's retained history.
    ["a room this device never held", async () => {}, "since=0"],
    // History from before relay numbers were kept: no replay, as before.
    ["a room with stored events but no relay number", async (s, id) => s.appendEvent(stored(id, "old", "hi")), null],
    ["a room with a relay number held", async (s, id) => s.raiseRoomSeq(id, 41), "since=41"],
  ])("%s: since", async (_name, setup, expected) => {
    const { ws } = await openRoom({ setup });
    if (expected === null) expect(ws.url).not.toContain("since");
    else expect(ws.url).toContain(expected);
  });

  it("a store that cannot be opened leaves the room empty and closed, and sending does nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const session = new RoomSession({ roomId: "broken", deviceId: DEVICE, openStorage: () => Promise.reject(new Error("blocked")) });
    const before = FakeWebSocket.instances.length;
    await session.start();
    session.send("hi");
    session.sendRaw("{}");
    expect(error).toHaveBeenCalledWith("[useRoom] init failed", expect.any(Error));
    expect(session.getSnapshot()).toMatchObject({ messages: [], peers: [], status: "closed" });
    expect(FakeWebSocket.instances.length).toBe(before);
    error.mockRestore();
  });

  it("a start still waiting for the store when the session ends never connects", async () => {
    let release!: (s: Storage) => void;
    const session = new RoomSession({ roomId: "slow", deviceId: DEVICE, openStorage: () => new Promise((r) => (release = r)) });
    const starting = session.start();
    session.end();
    release(await getStorage());
    await starting;
    expect(FakeWebSocket.instances.length).toBe(0);
  });

  it("what is sent while the store is still opening is kept, shown and sent once the session is up, in order", async () => {
    let release!: (s: Storage) => void;
    const session = new RoomSession({ roomId: "early", deviceId: DEVICE, openStorage: () => new Promise((r) => (release = r)) });
    const starting = session.start();
    const attachment = { kind: "image" as const, name: "a.png", mime: "image/png", dataUrl: "data:image/png;base64,AA==", size: 1 };
    session.send("first");
    expect(session.sendAttachment(attachment)).toBe(true);
    session.send("third");
    release(await getStorage());
    await starting;
    expect(session.getSnapshot().messages.map((m) => m.text)).toEqual(["first", "", "third"]);
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    await settle();
    expect(ws.sent).toEqual(["first", expect.stringContaining('"kind":"chat-attachment"'), "third"]);
    session.end();
  });

  it("after leaving and re-entering, notices and peers are gone; chat text and terminals are back", async () => {
    const { roomId, session, ws } = await openRoom();
    ws.serverMessage('{"kind":"presence","event":"joined","conn_id":1,"device_id":"other"}');
    ws.serverMessage("hello there");
    ws.serverMessage(chunk("i9", "output"));
    ws.serverMessage('{"kind":"system","text":"notice"}');
    await settle();
    session.end();
    ws.serverMessage("after the end");
    expect(session.getSnapshot().messages).toHaveLength(3);

    const again = new RoomSession({ roomId, deviceId: DEVICE });
    await again.start();
    expect(again.getSnapshot().peers).toEqual([]);
    expect(again.getSnapshot().messages.map((m) => m.text)).toEqual(["hello there", "output"]);
  });
});

describe("incoming dispatch", () => {
  it.each<[string, string, (m: ReturnType<RoomSession["getSnapshot"]>) => void]>([
    [
      "presence mentioning agent output stays presence",
      '{"kind":"presence","event":"joined","conn_id":5,"device_id":"\\"agent-output"}',
      (s) => {
        expect(s.peers).toEqual([{ conn_id: 5, device_id: '"agent-output' }]);
        expect(s.messages).toEqual([]);
      },
    ],
    [
      "approval request that names an attachment stays an approval request",
      JSON.stringify({ kind: "approval-request", invocation_id: "i1", adapter_id: "coder", prompt: '"chat-attachment"', caller_user_id: "usr_1", room_id: "r", prompt_sha256: "x", expires_at: 5 }),
      (s) => expect(s.messages).toMatchObject([{ id: "appr_i1", device: "coder", text: '"chat-attachment"', approvalRequest: { expires_at: 5 } }]),
    ],
    [
      "notice whose text looks like legacy output stays a notice",
      JSON.stringify({ kind: "system", text: "[coder#i1] <EOF>" }),
      (s) => expect(s.messages).toMatchObject([{ device: "system", text: "[coder#i1] <EOF>", isSystem: true }]),
    ],
    [
      "echoed terminal input that carries output-like text is dropped",
      JSON.stringify({ kind: "terminal-input", invocation_id: "i1", data: '"agent-output' }),
      (s) => expect(s.messages).toEqual([]),
    ],
    [
      "an approval response from another participant is dropped",
      JSON.stringify({ kind: "approval-response", invocation_id: "i1", decision: "approve" }),
      (s) => expect(s.messages).toEqual([]),
    ],
    [
      "approval request after leading white space is still an approval request",
      `\n\t ${JSON.stringify({ kind: "approval-request", invocation_id: "i2", adapter_id: "coder", prompt: "p" })}`,
      (s) => expect(s.messages).toMatchObject([{ id: "appr_i2", approvalRequest: { invocation_id: "i2" } }]),
    ],
    [
      "resize ack without an invocation entry changes nothing",
      JSON.stringify({ kind: "terminal-resize-ack", invocation_id: "nobody", cols: 80, rows: 24 }),
      (s) => expect(s.messages).toEqual([]),
    ],
  ])("%s", (_name, frame, check) => {
    return openRoom().then(({ session, ws }) => {
      ws.serverMessage(frame);
      check(session.getSnapshot());
    });
  });

  it.each([
    ["unknown kind", '{"kind":"weather","sky":"blue"}'],
    ["presence with a numeric device id", '{"kind":"presence","event":"joined","conn_id":1,"device_id":7}'],
    ["output with invalid base64", '{"kind":"agent-output","adapter_id":"a","invocation_id":"i","data_b64":"!!"}'],
    ["attachment with a script address", JSON.stringify({ kind: "chat-attachment", attachment: { kind: "html", name: "x", mime: "text/html", dataUrl: "javascript:1", size: 1 } })],
    ["legacy line without the space", "[coder#i1]<EOF>"],
    ["broken JSON", '{"kind":"system",'],
    ["output without its invocation", '{"kind":"agent-output","adapter_id":"a","data_b64":"QQ=="}'],
    ["output whose base64 holds a raw control character", '{"kind":"agent-output","adapter_id":"a","invocation_id":"i","data_b64":"QUJD\tQQ="}'],
  ])("%s is stored and shown as plain text", async (_name, frame) => {
    const { roomId, storage, session, ws } = await openRoom();
    ws.serverMessage(frame);
    expect(session.getSnapshot().messages).toMatchObject([{ device: "peer", text: frame }]);
    expect(session.getSnapshot().messages[0]!.id).toMatch(/^remote_[0-9a-z]+_[0-9a-z]{6}$/);
    await settle();
    const events = await storage.listEvents(roomId);
    expect(events).toMatchObject([{ senderId: "peer", senderKind: "human", type: "text", body: { content: frame, mentions: [] } }]);
  });

  // What the relay lets a person send after such a prefix must not pass here for the relay's own.
  it.each(FRAME_START_CASES)("after $name, presence and notices are read as the shared table says", async ({ prefix, object }) => {
    const { session, ws } = await openRoom();
    const presence = prefix + '{"kind":"presence","event":"joined","conn_id":1,"device_id":"d"}';
    const notice = prefix + '{"kind":"system","text":"x"}';
    ws.serverMessage(presence);
    ws.serverMessage(notice);
    const { peers, messages } = session.getSnapshot();
    if (object) {
      expect(peers).toEqual([{ conn_id: 1, device_id: "d" }]);
      expect(messages).toMatchObject([{ device: "system", text: "x", isSystem: true }]);
    } else {
      expect(peers).toEqual([]);
      expect(messages).toMatchObject([
        { device: "peer", text: presence },
        { device: "peer", text: notice },
      ]);
    }
  });

  it("presence: own device ignored, duplicates and unknown leaves change nothing", async () => {
    const { session, ws } = await openRoom();
    const p = (event: string, conn: number, dev: string) => JSON.stringify({ kind: "presence", event, conn_id: conn, device_id: dev });
    ws.serverMessage(p("joined", 1, DEVICE));
    ws.serverMessage(p("joined", 2, "alice"));
    ws.serverMessage(p("joined", 2, "alice"));
    ws.serverMessage(p("joined", 3, "bob"));
    ws.serverMessage(p("left", 9, "carol"));
    expect(session.getSnapshot().peers).toEqual([
      { conn_id: 2, device_id: "alice" },
      { conn_id: 3, device_id: "bob" },
    ]);
    ws.serverMessage(p("left", 2, "alice"));
    expect(session.getSnapshot().peers).toEqual([{ conn_id: 3, device_id: "bob" }]);
  });

  it("a received attachment is stored, previewed with its summary and shown with its caption", async () => {
    const attachment = { kind: "audio", name: "voice-1.webm", mime: "audio/webm", dataUrl: "data:audio/webm;base64,AA==", size: 1, caption: "听" };
    const { roomId, storage, session, ws } = await openRoom({ setup: (s, id) => s.upsertRoom(room(id)) });
    const frame = JSON.stringify({ kind: "chat-attachment", attachment });
    ws.serverMessage(frame);
    expect(session.getSnapshot().messages).toMatchObject([{ device: "peer", text: "听", attachment }]);
    expect(maybeNotify).toHaveBeenCalledWith({ roomId, title: `# ${roomId}`, body: "发送了一条语音: voice-1.webm", mentionedMe: false });
    await settle();
    expect(await storage.listEvents(roomId)).toMatchObject([{ type: "attachment", body: { content: frame, attachment } }]);
    expect((await storage.getRoom(roomId))?.lastMsgText).toBe("发送了一条语音: voice-1.webm");
  });

  it("a long chat message alerts with 80 units and previews 120", async () => {
    const { roomId, storage, ws } = await openRoom({ setup: (s, id) => s.upsertRoom(room(id)) });
    ws.serverMessage("a".repeat(81));
    expect(vi.mocked(maybeNotify).mock.calls[0]![0].body).toBe(`${"a".repeat(80)}…`);
    ws.serverMessage("b".repeat(150));
    expect(vi.mocked(maybeNotify).mock.calls[1]![0].body).toBe(`${"b".repeat(80)}…`);
    await settle();
    expect((await storage.getRoom(roomId))?.lastMsgText).toBe("b".repeat(120));
  });

  it.each<[string, RoomUser | null, string, boolean]>([
    ["handle in other letter case", { id: "usr_1", username: "bob" }, "hey @BOBBY look", true],
    ["display name", { id: "usr_1", display_name: "Ann Lee" }, "@ann lee ping", true],
    ["account id", { id: "usr_1" }, "cc @usr_1", true],
    ["no at-sign", { id: "usr_1", username: "bob" }, "bob look", false],
    ["no signed-in user", null, "@bob", false],
  ])("mentioned-me: %s", async (_name, user, text, expected) => {
    const { ws } = await openRoom({ user });
    ws.serverMessage(text);
    expect(vi.mocked(maybeNotify).mock.calls[0]![0].mentionedMe).toBe(expected);
  });

  it("notices, approval requests and presence raise no alert; only the approval request is kept", async () => {
    const { roomId, storage, ws } = await openRoom();
    ws.serverMessage('{"kind":"system","text":"x"}');
    ws.serverMessage(JSON.stringify({ kind: "approval-request", invocation_id: "i", adapter_id: "a", prompt: "p" }));
    ws.serverMessage('{"kind":"presence","event":"joined","conn_id":1,"device_id":"d"}');
    await settle();
    expect(maybeNotify).not.toHaveBeenCalled();
    expect((await storage.listEvents(roomId)).map((e) => [e.type, e.blockId])).toEqual([["approval", `appr_i_${roomId}`]]);
  });
});


describe("catch-up after reconnection", () => {
  it("the first open sends nothing; a reconnect sends one query ahead of the queued texts", async () => {
    const { session, ws } = await openRoom();
    expect(ws.sent).toEqual([]);
    ws.serverDrop();
    session.send("queued 1");
    session.sendRaw('{"kind":"terminal-input","invocation_id":"i","data":"q"}');
    session.send("queued 2");
    expect(session.getSnapshot().status).toBe("reconnecting");
    vi.advanceTimersByTime(1200);
    const second = FakeWebSocket.last();
    second.serverOpen();
    await settle();
    // Chat messages wait in the kept outbox, which goes out after the connection's own queue.
    expect(second.sent).toEqual(['{"kind":"invocation-list-query"}', '{"kind":"terminal-input","invocation_id":"i","data":"q"}', "queued 1", "queued 2"]);
    expect(session.getSnapshot().status).toBe("open");
  });

  it("an empty active list marks running invocations stale and leaves complete ones; a later end clears it", async () => {
    const { session, ws } = await openRoom();
    ws.serverMessage(chunk("run1", "x"));
    ws.serverMessage(chunk("run2", "y"));
    ws.serverMessage(chunk("done", "z"));
    ws.serverMessage(eof("done"));
    ws.serverMessage(JSON.stringify({ kind: "invocation-list", active: ["run2", 5] }));
    const byId = () => Object.fromEntries(session.getSnapshot().messages.map((m) => [m.invocationId, m]));
    expect(byId().run1!.stale).toBe(true);
    expect(byId().run2!.stale).toBeUndefined();
    ws.serverMessage('{"kind":"invocation-list","active":[]}');
    expect(byId().run2!.stale).toBe(true);
    expect(byId().done!.stale).toBeFalsy();
    ws.serverMessage(eof("run1", "agent-disconnect"));
    expect(byId().run1).toMatchObject({ stale: false, isComplete: true, eofReason: "agent-disconnect" });
  });
});

describe("sending", () => {
  it("send trims, shows at once, stores, previews and sends; white space alone does nothing", async () => {
    const { roomId, storage, session, ws } = await openRoom({ setup: (s, id) => s.upsertRoom(room(id)) });
    const changed = vi.fn();
    const off = onRoomsChanged(changed);
    session.send("   \n\t ");
    expect(session.getSnapshot().messages).toEqual([]);
    session.send("  hi @coder  ");
    expect(session.getSnapshot().messages).toMatchObject([{ device: DEVICE, text: "hi @coder", fromSelf: true, delivery: "pending" }]);
    expect(session.getSnapshot().messages[0]!.id).toMatch(/^local_/);
    await settle();
    // Kept in the store first, then sent; without numbered frames, handing it over delivers it.
    expect(ws.sent).toEqual(["hi @coder"]);
    expect(session.getSnapshot().messages[0]!.delivery).toBeUndefined();
    expect(await storage.listEvents(roomId)).toMatchObject([{ senderId: DEVICE, type: "text", body: { content: "hi @coder", mentions: [] } }]);
    expect((await storage.getRoom(roomId))?.lastMsgText).toBe("hi @coder");
    expect(changed).toHaveBeenCalled();
    off();
  });

  it.each<[Record<string, unknown>, string]>([
    [{ kind: "image", caption: "看这个" }, "看这个"],
    [{ kind: "image" }, "[图片]"],
    [{ kind: "audio" }, "[语音]"],
    [{ kind: "html", mime: "text/html" }, "[HTML 内容]"],
  ])("sendAttachment %j previews %s", async (fields, preview) => {
    const { roomId, storage, session, ws } = await openRoom({ setup: (s, id) => s.upsertRoom(room(id)) });
    const attachment = { name: "f", mime: "image/png", dataUrl: "data:x;base64,AA==", size: 1, ...fields } as never;
    session.sendAttachment(attachment);
    await settle();
    expect(JSON.parse(ws.sent[0]!)).toEqual({ kind: "chat-attachment", attachment });
    expect((await storage.getRoom(roomId))?.lastMsgText).toBe(preview);
    expect((await storage.listEvents(roomId))[0]).toMatchObject({ type: "attachment", body: { content: ws.sent[0], attachment } });
  });

  it("refuses an attachment whose frame is over the relay's limit, showing and storing nothing", async () => {
    const { roomId, storage, session, ws } = await openRoom({ setup: (s, id) => s.upsertRoom(room(id)) });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const dataUrl = `data:image/png;base64,${"A".repeat(RELAY_MAX_FRAME_BYTES)}`;
    expect(session.sendAttachment({ kind: "image", name: "big.png", mime: "image/png", dataUrl, size: 1 })).toBe(false);
    expect(ws.sent).toEqual([]);
    expect(session.getSnapshot().messages).toEqual([]);
    await settle();
    expect(await storage.listEvents(roomId)).toEqual([]);
    vi.restoreAllMocks();
  });

  it("marks an invocation started here by this window's mention or by the approval naming it as caller", async () => {
    const { session, ws, messages } = await openRoom();
    ws.serverMessage(chunk("inv_peer", "x", "coder"));
    session.send("@coder fix it");
    ws.serverMessage(chunk("inv_mine", "y", "coder"));
    ws.serverMessage(chunk("inv_next", "z", "coder"));
    ws.serverMessage(
      JSON.stringify({ kind: "approval-request", invocation_id: "inv_ok", caller_user_id: DEVICE, room_id: "r", adapter_id: "other", prompt: "p", prompt_sha256: "0", expires_at: 1 }),
    );
    ws.serverMessage(chunk("inv_ok", "w", "other"));
    const started = Object.fromEntries(messages().filter((m) => m.invocationId).map((m) => [m.invocationId, m.startedHere === true]));
    expect(started).toEqual({ inv_peer: false, inv_mine: true, inv_next: false, inv_ok: true });
  });

  it("forgets the members when the connection drops and lists them anew from the next one", async () => {
    const { session, ws } = await openRoom();
    const presence = (conn_id: number, device_id: string) => JSON.stringify({ kind: "presence", event: "joined", conn_id, device_id });
    ws.serverMessage(presence(1, "anon-other1"));
    expect(session.getSnapshot().peers).toEqual([{ conn_id: 1, device_id: "anon-other1" }]);
    ws.serverDrop();
    expect(session.getSnapshot().status).toBe("reconnecting");
    expect(session.getSnapshot().peers).toEqual([]);
    await vi.advanceTimersByTimeAsync(2000);
    const next = FakeWebSocket.last();
    next.serverOpen();
    // The restarted relay numbers its connections anew.
    next.serverMessage(presence(7, "anon-other1"));
    expect(session.getSnapshot().peers).toEqual([{ conn_id: 7, device_id: "anon-other1" }]);
  });
});
