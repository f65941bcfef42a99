import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { RoomSession } from "../room/roomSession";
import { FakeWebSocket, installFakeWebSocket } from "../room/testing/fakeWebSocket";
import { getStorage } from "../storage";
import { ENVELOPE_SUBPROTOCOL } from "../room/wsClient";

const ME = "usr_me";
const realWebSocket = globalThis.WebSocket;
let roomCounter = 0;

/** Lets store work and the outbox's chain run (IndexedDB runs on real immediates). */
async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setImmediate(r));
}

/** A numbered frame as the relay sends it, without its kind. */
interface WireEnvelope {
  seq: number;
  ts: number;
  conn_id: number | null;
  device_id: string;
  frame: string;
}

/** A relay that numbers a room's frames and replays them from `since`, this device's own included. */
class NumberedRelay {
  readonly log: WireEnvelope[] = [];
  private read = new Map<FakeWebSocket, number>();

  /** Accepts the newest socket: greeting, then the replay asked for by its address. */
  accept(): FakeWebSocket {
    const ws = FakeWebSocket.last();
    const raw = new URL(ws.url).searchParams.get("since");
    const since = raw === null ? null : Number(raw);
    ws.serverOpen(ENVELOPE_SUBPROTOCOL);
    const seq = this.log.length;
    ws.serverMessage(JSON.stringify({ kind: "relay-hello", conn_id: 1, device_id: ME, seq, since, first_seq: 1 }));
    if (since !== null) for (const env of this.log.filter((e) => e.seq > since)) ws.serverMessage(JSON.stringify({ kind: "relay-envelope", ...env }));
    this.read.set(ws, ws.sent.length);
    return ws;
  }

  /** Commits what the socket sent since the last call, as the relay would on receipt. */
  commit(ws: FakeWebSocket, device = ME): void {
    const from = this.read.get(ws) ?? 0;
    for (const frame of ws.sent.slice(from)) {
      if (frame.startsWith('{"kind":"invocation-list-query"')) continue;
      this.log.push({ seq: this.log.length + 1, ts: Date.now(), conn_id: 1, device_id: device, frame });
    }
    this.read.set(ws, ws.sent.length);
  }

  /** Another person's message, live to `ws`. */
  other(ws: FakeWebSocket, frame: string): void {
    const env = { seq: this.log.length + 1, ts: Date.now(), conn_id: 2, device_id: "usr_bob", frame };
    this.log.push(env);
    ws.serverMessage(JSON.stringify({ kind: "relay-envelope", ...env }));
  }
}

const chatFrames = (ws: FakeWebSocket) => ws.sent.filter((f) => !f.startsWith("{"));

async function startSession(roomId: string): Promise<RoomSession> {
  const session = new RoomSession({ roomId, deviceId: ME });
  await session.start({ id: ME }, { getSessionToken: () => "tok" });
  await settle();
  return session;
}

const shown = (s: RoomSession) => s.getSnapshot().messages.map((m) => [m.text, m.delivery ?? "delivered"]);

beforeEach(() => {
  installFakeWebSocket();
});
afterEach(() => {
  globalThis.WebSocket = realWebSocket;
});

describe("kept outbox", () => {
  it("a message typed while offline survives a restart and goes out once, after the replay", async () => {
    const roomId = `ob-${++roomCounter}`;
    const relay = new NumberedRelay();
    const first = await startSession(roomId);
    first.send("typed offline");
    await settle();
    expect(shown(first)).toEqual([["typed offline", "pending"]]);
    first.end();

    const second = await startSession(roomId);
    expect(shown(second)).toEqual([["typed offline", "pending"]]);
    const ws = relay.accept();
    await settle();
    expect(chatFrames(ws)).toEqual(["typed offline"]);
    expect(shown(second)).toEqual([["typed offline", "delivered"]]);
    second.end();
  });

  it("after a restart, handed messages the relay has are not sent again; those it lost are, in order, once", async () => {
    const roomId = `ob-${++roomCounter}`;
    const relay = new NumberedRelay();
    const first = await startSession(roomId);
    const ws1 = relay.accept();
    relay.other(ws1, "hi from bob");
    await settle();
    // The same text twice: only order tells them apart.
    for (const text of ["ok", "ok", "third"]) first.send(text);
    await settle();
    expect(chatFrames(ws1)).toEqual(["ok", "ok", "third"]);
    // The connection died after the relay took the first one only.
    relay.commit({ ...ws1, sent: ws1.sent.slice(0, ws1.sent.indexOf("ok") + 1) } as FakeWebSocket);
    first.end();

    const second = await startSession(roomId);
    const ws2 = relay.accept();
    // The replay starts where the handed messages may begin, so it holds the committed "ok".
    expect(new URL(ws2.url).searchParams.get("since")).toBe("1");
    await settle();
    expect(chatFrames(ws2)).toEqual(["ok", "third"]);
    relay.commit(ws2);
    second.end();

    // A third start finds everything in the replay: nothing more goes out, nothing is shown twice.
    const third = await startSession(roomId);
    const ws3 = relay.accept();
    await settle();
    expect(chatFrames(ws3)).toEqual([]);
    expect(relay.log.filter((e) => e.device_id === ME).map((e) => e.frame)).toEqual(["ok", "ok", "third"]);
    expect(shown(third).map(([t]) => t)).toEqual(["hi from bob", "ok", "ok", "third"]);
    third.end();
  });

  it("a message handed before anything was numbered is looked for from the room's start", async () => {
    const roomId = `ob-${++roomCounter}`;
    const relay = new NumberedRelay();
    const first = await startSession(roomId);
    const ws1 = relay.accept();
    first.send("first ever");
    await settle();
    relay.commit(ws1);
    first.end();

    const second = await startSession(roomId);
    const ws2 = relay.accept();
    expect(new URL(ws2.url).searchParams.get("since")).toBe("0");
    await settle();
    expect(chatFrames(ws2)).toEqual([]);
    second.end();
  });

  it("waits for the backlog to be replayed before sending", async () => {
    const roomId = `ob-${++roomCounter}`;
    const session = await startSession(roomId);
    session.send("later");
    await settle();
    const ws = FakeWebSocket.last();
    ws.serverOpen(ENVELOPE_SUBPROTOCOL);
    ws.serverMessage(JSON.stringify({ kind: "relay-hello", conn_id: 1, device_id: ME, seq: 2, since: 0, first_seq: 1 }));
    ws.serverMessage(JSON.stringify({ kind: "relay-envelope", seq: 1, ts: 1, conn_id: 3, device_id: "usr_bob", frame: "one" }));
    await settle();
    expect(chatFrames(ws)).toEqual([]);
    ws.serverMessage(JSON.stringify({ kind: "relay-envelope", seq: 2, ts: 2, conn_id: 3, device_id: "usr_bob", frame: "two" }));
    await settle();
    expect(chatFrames(ws)).toEqual(["later"]);
    expect(shown(session)).toEqual([
      ["later", "delivered"],
      ["one", "delivered"],
      ["two", "delivered"],
    ]);
    session.end();
  });

  it("a refused room marks waiting messages failed; retry sends one, delete removes the other everywhere", async () => {
    const roomId = `ob-${++roomCounter}`;
    const relay = new NumberedRelay();
    const first = await startSession(roomId);
    first.send("keep me");
    first.send("drop me");
    await settle();
    FakeWebSocket.last().serverClose(4403);
    await settle();
    expect(first.getSnapshot().status).toBe("refused");
    expect(shown(first)).toEqual([
      ["keep me", "failed"],
      ["drop me", "failed"],
    ]);
    first.end();

    // Let in later (an invitation accepted): the failed messages wait for the person's choice.
    const second = await startSession(roomId);
    expect(shown(second).map(([, d]) => d)).toEqual(["failed", "failed"]);
    const ws = relay.accept();
    await settle();
    expect(chatFrames(ws)).toEqual([]);
    const [keep, drop] = second.getSnapshot().messages;
    second.retrySend(keep!.id);
    second.discardSend(drop!.id);
    await settle();
    expect(chatFrames(ws)).toEqual(["keep me"]);
    expect(shown(second)).toEqual([["keep me", "delivered"]]);
    const storage = await getStorage();
    expect((await storage.listEvents(roomId)).map((e) => (e.body as { content: string }).content)).toEqual(["keep me"]);
    expect((await storage.listOutbox(roomId)).map((e) => e.state)).toEqual(["sent"]);
    second.end();
  });

  it("on a relay without numbered frames, queued messages go out once handed and none wait", async () => {
    const roomId = `ob-${++roomCounter}`;
    const session = await startSession(roomId);
    session.send("plain");
    await settle();
    const ws = FakeWebSocket.last();
    ws.serverOpen("tessary.v1");
    await settle();
    expect(ws.sent).toEqual(["plain"]);
    expect(await (await getStorage()).listOutbox(roomId)).toEqual([]);
    session.end();
  });
});
