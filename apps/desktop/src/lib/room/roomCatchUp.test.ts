// The room engine on an envelope connection: numbered frames with their sender, catch-up
// after an absence, and what re-entering a room brings back.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { maybeNotify } from "../alerts";
import { getStorage } from "../storage";
import type { Storage } from "../storage/types";
import { BACKLOG_ALERT_WINDOW_MS } from "./catchUp";
import { backlogSummaryText } from "./roomAlerts";
import { PERSIST_INTERVAL_MS } from "./roomKeeper";
import { MISSING_HISTORY_TEXT, RoomSession } from "./roomSession";
import { FakeWebSocket, installFakeWebSocket } from "./testing/fakeWebSocket";
import { ENVELOPE_SUBPROTOCOL } from "./wsClient";

vi.mock("../alerts", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../alerts")>()),
  maybeNotify: vi.fn(async () => {}),
}));

const ME = "usr_me";
const BOB = "usr_bob";
const NOW = 1_700_000_000_000;
const realWebSocket = globalThis.WebSocket;
let roomCounter = 0;

/** The relay's number for this window's connections; the account's other windows have others. */
const OWN_CONN = 7;
const hello = (seq: number, since: number | null, firstSeq = 1, connId = OWN_CONN) =>
  JSON.stringify({ kind: "relay-hello", conn_id: connId, device_id: ME, seq, since, first_seq: firstSeq });
const env = (seq: number, frame: string, deviceId = BOB, ts = NOW, connId: number | null = 3) =>
  JSON.stringify({ kind: "relay-envelope", seq, ts, conn_id: connId, device_id: deviceId, frame });
const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const chunk = (inv: string, text: string) => JSON.stringify({ kind: "agent-output", adapter_id: "coder", invocation_id: inv, data_b64: b64(text) });
const eof = (inv: string) => JSON.stringify({ kind: "agent-output-eof", adapter_id: "coder", invocation_id: inv, reason: "done" });
const approval = (inv: string, caller = ME) =>
  JSON.stringify({
    kind: "approval-request",
    invocation_id: inv,
    caller_user_id: caller,
    room_id: "r",
    adapter_id: "coder",
    prompt: "rm -rf build",
    prompt_sha256: "ab",
    expires_at: NOW + 60_000,
  });

async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setImmediate(r));
}

/** Opens a room whose relay answers with the envelope subprotocol. */
async function enter(roomId: string, setup?: (s: Storage) => Promise<void>) {
  const storage = await getStorage();
  await setup?.(storage);
  const session = new RoomSession({ roomId, deviceId: ME });
  await session.start({ id: ME, username: "me" });
  const ws = FakeWebSocket.last();
  ws.serverOpen(ENVELOPE_SUBPROTOCOL);
  const messages = () => session.getSnapshot().messages;
  return { storage, session, ws, messages };
}

const newRoom = () => `env-room-${++roomCounter}`;

beforeEach(() => {
  installFakeWebSocket();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(NOW);
  vi.mocked(maybeNotify).mockClear();
});
afterEach(() => {
  vi.useRealTimers();
  globalThis.WebSocket = realWebSocket;
});

describe("envelope unwrapping", () => {
  it.each<[string, string[], (m: ReturnType<RoomSession["getSnapshot"]>) => void]>([
    [
      "chat text carries its sender, time and number",
      [env(1, "hi all", BOB, NOW - 5000)],
      (s) => expect(s.messages).toEqual([{ id: `srv_1_${"ROOM"}`, device: BOB, text: "hi all", receivedAt: NOW - 5000 }]),
    ],
    [
      "an attachment carries its sender",
      [env(1, JSON.stringify({ kind: "chat-attachment", attachment: { kind: "image", name: "a.png", mime: "image/png", dataUrl: "data:,", size: 1 } }))],
      (s) => expect(s.messages[0]).toMatchObject({ device: BOB, attachment: { name: "a.png" } }),
    ],
    [
      "a relay notice",
      [env(1, JSON.stringify({ kind: "system", text: "no agent @x" }), "relay", NOW - 1, null)],
      (s) => expect(s.messages[0]).toMatchObject({ device: "system", text: "no agent @x", isSystem: true, receivedAt: NOW - 1 }),
    ],
    [
      "an approval request",
      [env(1, approval("i1"), "agent:host1")],
      (s) => expect(s.messages[0]).toMatchObject({ id: "appr_i1", device: "coder", approvalRequest: { invocation_id: "i1" } }),
    ],
    [
      "agent output, its end and a resize acknowledgement aggregate into one run",
      [
        env(1, chunk("i1", "hello "), "agent:host1"),
        env(2, chunk("i1", "world"), "agent:host1"),
        env(3, JSON.stringify({ kind: "terminal-resize-ack", invocation_id: "i1", cols: 80, rows: 24 }), "agent:host1"),
        env(4, eof("i1"), "agent:host1"),
      ],
      (s) =>
        expect(s.messages).toEqual([
          expect.objectContaining({ id: "agent_i1", text: "hello world", isComplete: true, eofReason: "done", resizeAck: { cols: 80, rows: 24 } }),
        ]),
    ],
    [
      "an invocation list marks runs stale",
      [env(1, chunk("i1", "x"), "agent:h"), env(2, JSON.stringify({ kind: "invocation-list", active: [] }), "agent:h")],
      (s) => expect(s.messages[0]).toMatchObject({ invocationId: "i1", stale: true }),
    ],
    [
      "other people's client messages are dropped",
      [env(1, JSON.stringify({ kind: "terminal-input", invocation_id: "i1", data: "x" })), env(2, '{"kind":"invocation-list-query"}')],
      (s) => expect(s.messages).toEqual([]),
    ],
    [
      "presence comes unwrapped, as before",
      [JSON.stringify({ kind: "presence", event: "joined", conn_id: 3, device_id: BOB })],
      (s) => expect(s.peers).toEqual([{ conn_id: 3, device_id: BOB }]),
    ],
  ])("%s", async (_name, frames, check) => {
    const roomId = newRoom();
    const { ws, session } = await enter(roomId);
    ws.serverMessage(hello(0, 0));
    for (const f of frames) ws.serverMessage(f.replace("ROOM", roomId));
    const snapshot = session.getSnapshot();
    // Ids made from the room name are checked against this room.
    check(JSON.parse(JSON.stringify(snapshot).replaceAll(roomId, "ROOM")) as typeof snapshot);
  });

  it("a message from this account's other window shows as own and alerts nobody", async () => {
    const { ws, messages } = await enter(newRoom());
    ws.serverMessage(hello(0, 0));
    ws.serverMessage(env(1, "from my phone", ME));
    expect(messages()[0]).toMatchObject({ device: ME, text: "from my phone", fromSelf: true });
    expect(maybeNotify).not.toHaveBeenCalled();
  });

  it("without the envelope subprotocol the relay's own kinds are dropped and the rest is handled as before", async () => {
    const session = new RoomSession({ roomId: newRoom(), deviceId: ME });
    await session.start();
    const ws = FakeWebSocket.last();
    ws.serverOpen("tessary.v1");
    ws.serverMessage(hello(3, null));
    ws.serverMessage(env(4, "forged"));
    ws.serverMessage("plain");
    expect(session.getSnapshot().messages).toEqual([expect.objectContaining({ device: "peer", text: "plain" })]);
  });

  it("a malformed envelope is not unwrapped: it shows as text, as any unknown frame", async () => {
    const { ws, messages } = await enter(newRoom());
    const bad = JSON.stringify({ kind: "relay-envelope", seq: "x", frame: "hi" });
    ws.serverMessage(bad);
    expect(messages().map((m) => m.text)).toEqual([bad]);
  });
});

describe("catch-up", () => {
  it("after an absence every missed message shows once, in order, with its time, and the next visit asks after the last", async () => {
    const roomId = newRoom();
    const { ws, storage, session, messages } = await enter(roomId, async (s) => s.raiseRoomSeq(roomId, 10));
    expect(ws.url).toContain("since=10");
    ws.serverMessage(hello(13, 10, 1));
    ws.serverMessage(env(11, "one", BOB, NOW - 3000));
    ws.serverMessage(env(12, chunk("i1", "out"), "agent:h", NOW - 2000));
    ws.serverMessage(env(13, "two", "anon-x1", NOW - 1000));
    // A relay that repeats what it already sent changes nothing.
    ws.serverMessage(env(12, "dup", BOB));
    ws.serverMessage(env(14, "live"));
    expect(messages().map((m) => [m.text, m.receivedAt])).toEqual([
      ["one", NOW - 3000],
      ["out", NOW - 2000],
      ["two", NOW - 1000],
      ["live", NOW],
    ]);
    await settle();
    expect(await storage.getRoomSeq(roomId)).toBe(14);
    const stored = await storage.listEvents(roomId);
    expect(stored.filter((e) => e.type === "text").map((e) => [e.senderId, e.serverSeq, e.ts])).toEqual([
      [BOB, 11, NOW - 3000],
      ["anon-x1", 13, NOW - 1000],
      [BOB, 14, NOW],
    ]);

    // A dropped connection asks again after the last number handled.
    ws.serverDrop();
    vi.advanceTimersByTime(60_000);
    expect(FakeWebSocket.last().url).toContain("since=14");
    session.end();
  });

  it("a replay of this window's own sends shows them once; the account's other windows' sends are shown", async () => {
    const roomId = newRoom();
    const { ws, session, messages } = await enter(roomId);
    ws.serverMessage(hello(0, 0));
    session.send("mine");
    session.send("mine");
    // Own messages go out once they are kept.
    await settle();
    expect(ws.sent).toEqual(["mine", "mine"]);
    ws.serverDrop();
    vi.advanceTimersByTime(60_000);
    const again = FakeWebSocket.last();
    again.serverOpen(ENVELOPE_SUBPROTOCOL);
    again.serverMessage(hello(3, 0));
    again.serverMessage(env(1, "mine", ME, NOW, OWN_CONN));
    again.serverMessage(env(2, "from the other window", ME, NOW));
    again.serverMessage(env(3, "mine", ME, NOW, OWN_CONN));
    expect(messages().map((m) => m.text)).toEqual(["mine", "mine", "from the other window"]);
  });

  it.each([
    ["the number held is still below it", [] as string[]],
    ["others spoke after it, so the number held has passed it", ["after"]],
  ])("a handed message is looked for from where it was handed when %s: shown once, not sent again", async (_name, later) => {
    const roomId = newRoom();
    const { ws, session, messages, storage } = await enter(roomId);
    ws.serverMessage(hello(1, 0));
    ws.serverMessage(env(1, "before"));
    session.send("mine");
    await settle();
    expect(ws.sent).toEqual(["mine"]);
    // The relay numbered it 2; its own copy never comes back live.
    later.forEach((text, i) => ws.serverMessage(env(3 + i, text)));
    ws.serverDrop();
    vi.advanceTimersByTime(60_000);

    const again = FakeWebSocket.last();
    expect(again.url).toContain("since=1");
    again.serverOpen(ENVELOPE_SUBPROTOCOL);
    again.serverMessage(hello(2 + later.length, 1));
    again.serverMessage(env(2, "mine", ME, NOW, OWN_CONN));
    later.forEach((text, i) => again.serverMessage(env(3 + i, text)));
    await settle();
    expect(messages().map((m) => [m.text, m.delivery])).toEqual([["before", undefined], ["mine", undefined], ...later.map((t) => [t, undefined])]);
    // Only the reconnection's question about runs goes out.
    expect(again.sent).toEqual(['{"kind":"invocation-list-query"}']);
    expect(await storage.listOutbox(roomId)).toEqual([]);

    // Nothing waits any more: the next connection asks from the number held.
    again.serverDrop();
    vi.advanceTimersByTime(60_000);
    expect(FakeWebSocket.last().url).toContain(`since=${2 + later.length}`);
    session.end();
  });

  it("a message kept while offline is remembered when it goes out, so its replayed copy is not shown twice", async () => {
    const roomId = newRoom();
    const { ws, session, messages } = await enter(roomId);
    ws.serverMessage(hello(0, 0));
    ws.serverDrop();
    session.send("typed offline");
    await settle();
    expect(messages().map((m) => [m.text, m.delivery])).toEqual([["typed offline", "pending"]]);

    vi.advanceTimersByTime(60_000);
    const second = FakeWebSocket.last();
    second.serverOpen(ENVELOPE_SUBPROTOCOL);
    second.serverMessage(hello(0, 0));
    await settle();
    expect(second.sent).toEqual(['{"kind":"invocation-list-query"}', "typed offline"]);
    second.serverDrop();

    vi.advanceTimersByTime(60_000);
    const third = FakeWebSocket.last();
    expect(third.url).toContain("since=0");
    third.serverOpen(ENVELOPE_SUBPROTOCOL);
    third.serverMessage(hello(1, 0));
    third.serverMessage(env(1, "typed offline", ME, NOW, OWN_CONN));
    await settle();
    expect(messages().map((m) => [m.text, m.delivery])).toEqual([["typed offline", undefined]]);
    expect(third.sent).toEqual(['{"kind":"invocation-list-query"}']);
    session.end();
  });

  it("own sends from an earlier visit are known in its replay too", async () => {
    const roomId = newRoom();
    const first = await enter(roomId);
    first.ws.serverMessage(hello(0, 0));
    first.session.send("said before leaving");
    await settle();
    first.session.end();

    const second = await enter(roomId);
    expect(second.ws.url).toContain("since=0");
    second.ws.serverMessage(hello(1, 0));
    second.ws.serverMessage(env(1, "said before leaving", ME, NOW, OWN_CONN));
    expect(second.messages().map((m) => m.text)).toEqual(["said before leaving"]);
  });

  it("frames retention dropped before this device saw them leave a divider, kept for later visits", async () => {
    const roomId = newRoom();
    const first = await enter(roomId, async (s) => s.raiseRoomSeq(roomId, 10));
    first.ws.serverMessage(hello(30, 10, 21));
    first.ws.serverMessage(env(21, "oldest kept"));
    expect(first.messages().map((m) => [m.text, m.isSystem ?? false])).toEqual([
      [MISSING_HISTORY_TEXT, true],
      ["oldest kept", false],
    ]);
    await settle();
    first.session.end();
    await settle();

    const second = await enter(roomId);
    // The gap is behind the number held now: no second divider.
    second.ws.serverMessage(hello(30, 21, 21));
    expect(second.messages().map((m) => m.text)).toEqual([MISSING_HISTORY_TEXT, "oldest kept"]);
  });

  it("a room that retains nothing of what was missed moves the number held past it", async () => {
    const roomId = newRoom();
    const { ws, storage } = await enter(roomId, async (s) => s.raiseRoomSeq(roomId, 5));
    ws.serverMessage(hello(9, 5, 10));
    vi.advanceTimersByTime(PERSIST_INTERVAL_MS);
    await settle();
    expect(await storage.getRoomSeq(roomId)).toBe(9);
  });

  it("a first visit loads the retained history without alerting", async () => {
    const roomId = newRoom();
    const { ws, messages } = await enter(roomId);
    ws.serverMessage(hello(2, 0, 1));
    ws.serverMessage(env(1, "@me old news", BOB, NOW - 3600_000));
    ws.serverMessage(env(2, "recent", BOB, NOW - 1000));
    expect(messages()).toHaveLength(2);
    expect(maybeNotify).not.toHaveBeenCalled();
  });
});

describe("catch-up alerts", () => {
  it("old backlog joins one summary; recent backlog and live messages alert one by one; own messages never", async () => {
    const roomId = newRoom();
    const { ws } = await enter(roomId, async (s) => s.raiseRoomSeq(roomId, 1));
    ws.serverMessage(hello(6, 1));
    const old = NOW - BACKLOG_ALERT_WINDOW_MS - 1;
    ws.serverMessage(env(2, "old 1", BOB, old));
    ws.serverMessage(env(3, "hey @me", BOB, old));
    ws.serverMessage(env(4, eof("i-old"), "agent:h", old));
    ws.serverMessage(env(5, "mine elsewhere", ME, NOW - 1000));
    expect(maybeNotify).not.toHaveBeenCalled();
    ws.serverMessage(env(6, "recent", BOB, NOW - BACKLOG_ALERT_WINDOW_MS + 1000));
    ws.serverMessage(env(7, "live", BOB, NOW));
    expect(vi.mocked(maybeNotify).mock.calls.map((c) => [c[0].body, c[0].mentionedMe])).toEqual([
      ["recent", false],
      [backlogSummaryText(2), true],
      ["live", false],
    ]);
  });
});

describe("runs and approvals kept across visits", () => {
  it("a run shows again as it stood, keeps streaming from the replay, and is asked after on the first open", async () => {
    const roomId = newRoom();
    const first = await enter(roomId);
    first.ws.serverMessage(hello(0, 0));
    first.ws.serverMessage(env(1, "before", BOB));
    first.ws.serverMessage(env(2, chunk("i1", "\x1b[32mgreen\x1b[0m line\r\n"), "agent:h"));
    first.ws.serverMessage(env(3, "after", BOB));
    first.ws.serverMessage(env(4, approval("i2", BOB), "agent:h"));
    await settle();
    first.session.end();
    await settle();

    const second = await enter(roomId);
    expect(second.ws.url).toContain("since=4");
    expect(second.messages().map((m) => [m.id, m.text])).toEqual([
      [`srv_1_${roomId}`, "before"],
      [`agent_i1_${roomId}`, "\x1b[32mgreen\x1b[0m line\r\n"],
      [`srv_3_${roomId}`, "after"],
      [`appr_i2_${roomId}`, "rm -rf build"],
    ]);
    expect(second.messages()[1]).toMatchObject({ isAgent: true, invocationId: "i1", isComplete: false });
    // The run may have ended meanwhile: the agent side is asked at once.
    expect(second.ws.sent).toContain('{"kind":"invocation-list-query"}');
    second.ws.serverMessage(hello(6, 4));
    second.ws.serverMessage(env(5, chunk("i1", "more"), "agent:h"));
    second.ws.serverMessage(env(6, eof("i1"), "agent:h"));
    expect(second.session.getSnapshot().messages[1]).toMatchObject({ isComplete: true, eofReason: "done" });
    vi.advanceTimersByTime(PERSIST_INTERVAL_MS);
    await settle();
    const run = (await second.storage.listEvents(roomId)).find((e) => e.blockId === `agent_i1_${roomId}`);
    expect(run?.body).toMatchObject({ content: "\x1b[32mgreen\x1b[0m line\r\nmore", run: { isComplete: true, eofReason: "done" } });
  });

  it("an approval card keeps the caller's answer: own and the proven caller's count, a forged one does not", async () => {
    const roomId = newRoom();
    const { ws, session, storage, messages } = await enter(roomId);
    ws.serverMessage(hello(0, 0));
    ws.serverMessage(env(1, approval("mine", ME), "agent:h"));
    ws.serverMessage(env(2, approval("bobs", BOB), "agent:h"));
    const response = (inv: string, decision: string) =>
      JSON.stringify({ kind: "approval-response", invocation_id: inv, decision, payload_b64: "", signature_b64: "", pubkey_b64: "" });
    session.sendRaw(response("mine", "approve"));
    ws.serverMessage(env(3, response("bobs", "approve"), "usr_mallory"));
    ws.serverMessage(env(4, response("bobs", "deny"), BOB));
    expect(messages().map((m) => [m.id, m.approvalDecision])).toEqual([
      ["appr_mine", "approve"],
      ["appr_bobs", "deny"],
    ]);
    await settle();
    session.end();
    const again = new RoomSession({ roomId, deviceId: ME });
    await again.start();
    expect(again.getSnapshot().messages.map((m) => m.approvalDecision)).toEqual(["approve", "deny"]);
    expect((await storage.listEvents(roomId)).every((e) => e.type === "approval")).toBe(true);
  });
});

describe("two windows of one account in one browser", () => {
  it("a message the other window sent and stored itself is shown here but not stored twice", async () => {
    const roomId = newRoom();
    const { ws, storage, session, messages } = await enter(roomId);
    ws.serverMessage(hello(0, 0));
    // The other window stored its own send, as every window does, and keeps it in the outbox
    // until a replay confirms it; then the relay passed it on.
    await storage.appendEvent({ seq: 0, blockId: "local_other", serverSeq: null, roomId, ts: NOW - 200, senderId: ME, senderKind: "human", type: "text", body: { content: "same text", mentions: [] }, sig: null });
    await storage.addOutboxEntry({ roomId, deviceId: ME, blockId: "local_other", frame: "same text", queuedAt: NOW - 200, state: "sent", afterSeq: 0, connId: 3 });
    ws.serverMessage(env(1, "same text", ME, NOW));
    // From a device that does not share this store: stored here.
    ws.serverMessage(env(2, "from my phone", ME, NOW));
    expect(messages().map((m) => m.text)).toEqual(["same text", "from my phone"]);
    await settle();
    expect((await storage.listEvents(roomId)).map((e) => e.body.content)).toEqual(["same text", "from my phone"]);
    expect(await storage.getRoomSeq(roomId)).toBe(2);
    session.end();
  });
});

describe("one answer to which frames are this window's", () => {
  it("the same text sent twice, a reconnect between them, and the other window's copy in the replay", async () => {
    const roomId = newRoom();
    const { ws, session, messages, storage } = await enter(roomId);
    ws.serverMessage(hello(0, 0, 1, 7));
    session.send("ok");
    await settle();
    expect(ws.sent).toEqual(["ok"]);
    // The connection goes before the relay has it; meanwhile the account's other window, on a
    // connection of its own, says the same.
    ws.serverDrop();
    vi.advanceTimersByTime(60_000);

    const second = FakeWebSocket.last();
    second.serverOpen(ENVELOPE_SUBPROTOCOL);
    second.serverMessage(hello(1, 0, 1, 8));
    second.serverMessage(env(1, "ok", ME, NOW, 9));
    await settle();
    // That copy is the other window's: shown and stored here, and this window's message goes again.
    expect(second.sent).toEqual(['{"kind":"invocation-list-query"}', "ok"]);
    session.send("ok");
    await settle();
    expect(second.sent).toEqual(['{"kind":"invocation-list-query"}', "ok", "ok"]);
    second.serverDrop();
    vi.advanceTimersByTime(60_000);

    const third = FakeWebSocket.last();
    expect(third.url).toContain("since=1");
    third.serverOpen(ENVELOPE_SUBPROTOCOL);
    third.serverMessage(hello(3, 1, 1, 10));
    third.serverMessage(env(2, "ok", ME, NOW, 8));
    third.serverMessage(env(3, "ok", ME, NOW, 8));
    await settle();
    // Both of this window's are found in the replay: not shown twice, not sent again, not kept.
    expect(messages().map((m) => [m.text, m.fromSelf, m.delivery])).toEqual([
      ["ok", true, undefined],
      ["ok", true, undefined],
      ["ok", true, undefined],
    ]);
    expect(messages().map((m) => m.id.startsWith("srv_"))).toEqual([false, true, false]);
    expect(third.sent).toEqual(['{"kind":"invocation-list-query"}']);
    expect(await storage.listOutbox(roomId)).toEqual([]);
    expect((await storage.listEvents(roomId)).map((e) => e.blockId.startsWith("srv_"))).toEqual([false, true, false]);
    session.end();
  });
});

describe("room preview during catch-up", () => {
  it("a backlog writes the room's preview once, with its last message, when it is through", async () => {
    const roomId = newRoom();
    const { ws, storage } = await enter(roomId, async (s) => {
      await s.upsertRoom({ id: roomId, name: roomId, lastMsgId: null, lastMsgText: null, lastMsgTs: null, unread: 0, hasMention: false, readCursor: 0, joinedAt: 1, pinned: false });
      await s.raiseRoomSeq(roomId, 1);
    });
    const bump = vi.spyOn(storage, "bumpRoomActivity");
    ws.serverMessage(hello(4, 1));
    ws.serverMessage(env(2, "a", BOB, NOW - 3000));
    ws.serverMessage(env(3, "b", BOB, NOW - 2000));
    expect(bump).not.toHaveBeenCalled();
    ws.serverMessage(env(4, "c", BOB, NOW - 1000));
    ws.serverMessage(env(5, "live", BOB, NOW));
    expect(bump.mock.calls.map((c) => [c[1], c[2]])).toEqual([
      ["c", NOW - 1000],
      ["live", NOW],
    ]);
    await settle();
    expect(await storage.getRoom(roomId)).toMatchObject({ lastMsgText: "live", lastMsgTs: NOW });
    bump.mockRestore();
  });
});
