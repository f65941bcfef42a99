// The room engine against a real tessary-server: two sessions chat and share attachments,
// see each other come and go, a scripted agent on the agent endpoint streams output that
// arrives as one terminal entry, and a relay restart loses nothing the user sent.
// The engine runs in Node here, with the `ws` package as its WebSocket and an in-memory
// IndexedDB, so the test can stop and restart the relay under it.
import "fake-indexeddb/auto";
import { expect, test } from "@playwright/test";
import { existsSync } from "node:fs";
import WebSocket from "ws";
import { RoomSession } from "../../apps/desktop/src/lib/room/roomSession";
import type { ChatAttachment, ChatMessage } from "../../apps/desktop/src/lib/room/types";
import { openAgentSocket, SERVER_BIN, startTessaryServer, type TessaryServer } from "./support/server";

/** Longest wait for one expected event; reconnect backoff after a restart stays below it. */
const WAIT_MS = 20_000;

const globalsBefore = { WebSocket: globalThis.WebSocket, location: (globalThis as { location?: unknown }).location };

test.skip(!existsSync(SERVER_BIN), "tessary-server is not built");
test.describe.configure({ mode: "serial" });
test.setTimeout(90_000);

// The sessions here are anonymous devices, which enter only rooms the operator opened.
const OPEN_ROOMS = Array.from({ length: 8 }, (_, i) => `engine-e2e-${i}`);
const SERVER_ARGS = ["--open-rooms", OPEN_ROOMS.join(",")];
let server: TessaryServer;
let port = 0;
const base = () => server.base;

test.beforeAll(async () => {
  server = await startTessaryServer({ args: SERVER_ARGS });
  port = server.port;
  globalThis.WebSocket = WebSocket as unknown as typeof globalThis.WebSocket;
  // The engine reads the relay endpoint from the page address; `relay` points it here.
  (globalThis as { location?: unknown }).location = new URL(`http://127.0.0.1/?relay=ws://127.0.0.1:${port}/ws`);
});

test.afterAll(async () => {
  // Other spec files may share this worker process.
  globalThis.WebSocket = globalsBefore.WebSocket;
  (globalThis as { location?: unknown }).location = globalsBefore.location;
  await server?.dispose();
});

async function until<T>(what: string, probe: () => T | undefined | null | false): Promise<T> {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

let roomSerial = 0;
const newRoom = () => OPEN_ROOMS[roomSerial++];

async function openSession(roomId: string, deviceId: string, token?: string): Promise<RoomSession> {
  const session = new RoomSession({ roomId, deviceId });
  await session.start(null, token ? { getSessionToken: () => token } : undefined);
  await until(`${deviceId} to connect`, () => session.getSnapshot().status === "open");
  return session;
}

const messages = (s: RoomSession): ChatMessage[] => s.getSnapshot().messages;

/** A scripted agent host on the agent endpoint. */
class ScriptedAgent {
  readonly frames: { text: string; device_id: string; proven: boolean }[] = [];
  private constructor(private readonly ws: WebSocket) {
    ws.on("message", (data: unknown) => {
      const msg = JSON.parse(String(data)) as { type: string; text?: string; device_id?: string; proven?: boolean };
      if (msg.type === "frame") this.frames.push({ text: msg.text!, device_id: msg.device_id!, proven: msg.proven! });
    });
  }

  static async connect(room: string): Promise<ScriptedAgent> {
    const ws = await openAgentSocket(server);
    const welcome = new Promise<void>((done) => {
      const onMessage = (data: unknown) => {
        if ((JSON.parse(String(data)) as { type: string }).type !== "welcome") return;
        ws.off("message", onMessage);
        done();
      };
      ws.on("message", onMessage);
    });
    const agent = new ScriptedAgent(ws);
    ws.send(JSON.stringify({ type: "hello", version: 1, device_id: "scripted-agent", rooms: [room] }));
    await welcome;
    ws.send(JSON.stringify({ type: "adapters", adapters: [{ id: "coder", description: null, trust_scope: "auto", usages: [] }] }));
    return agent;
  }

  send(room: string, frame: object): void {
    this.ws.send(JSON.stringify({ type: "send", room, frame }));
  }

  close(): void {
    this.ws.close();
  }
}

test("two sessions exchange text and attachments and see each other come and go", async () => {
  const room = newRoom();
  const alice = await openSession(room, "anon-alice1");
  const bob = await openSession(room, "anon-bob001");
  await until("alice to see bob", () => alice.getSnapshot().peers.some((p) => p.device_id === "anon-bob001"));
  await until("bob to see alice", () => bob.getSnapshot().peers.some((p) => p.device_id === "anon-alice1"));

  alice.send("  你好, bob  ");
  const image: ChatAttachment = { kind: "image", name: "dot.png", mime: "image/png", dataUrl: "data:image/png;base64,iVBORw0KGgo=", size: 8, caption: "看图" };
  alice.sendAttachment(image);
  await until("bob to get both", () => messages(bob).length >= 2);
  // The relay names the sender of each message it numbers.
  expect(messages(bob)).toMatchObject([
    { device: "anon-alice1", text: "你好, bob" },
    { device: "anon-alice1", text: "看图", attachment: image },
  ]);
  expect(messages(alice)).toMatchObject([
    { fromSelf: true, text: "你好, bob" },
    { fromSelf: true, attachment: image },
  ]);

  bob.end();
  await until("alice to see bob leave", () => !alice.getSnapshot().peers.some((p) => p.device_id === "anon-bob001"));
  alice.end();
});

test("an account device proves itself with its session token", async () => {
  const email = `engine-${Date.now()}@example.com`;
  const signup = await fetch(`${base()}/auth/password/signup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password: "engine-pass-123" }),
  });
  expect(signup.ok).toBe(true);
  const { session: token } = (await signup.json()) as { session: string };
  const me = (await (await fetch(`${base()}/auth/me`, { headers: { Authorization: `Bearer ${token}` } })).json()) as { user: { id: string } };
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);

  const unproven = new RoomSession({ roomId: room, deviceId: me.user.id });
  await unproven.start(null);
  await until("a refused account device to retry", () => unproven.getSnapshot().status === "reconnecting");
  unproven.end();

  const user = await openSession(room, me.user.id, token);
  user.send("@coder 在吗");
  const seen = await until("the agent to get the text", () => agent.frames.find((f) => f.text === "@coder 在吗"));
  expect(seen).toMatchObject({ device_id: me.user.id, proven: true });
  user.end();
  agent.close();
});

test("a scripted agent's output chunks arrive as one aggregated entry", async () => {
  const room = newRoom();
  const agent = await ScriptedAgent.connect(room);
  const alice = await openSession(room, "anon-alice2");
  alice.send("@coder run the tests");
  await until("the agent to get the request", () => agent.frames.some((f) => f.text === "@coder run the tests"));

  const bytes = new TextEncoder().encode("编译中…\r\n\x1b[32mok\x1b[0m 3 passed\r\n");
  const cuts = [0, 2, 7, 8, 20, bytes.length]; // cuts inside multi-byte characters on purpose
  for (let i = 0; i + 1 < cuts.length; i++) {
    const data_b64 = Buffer.from(bytes.subarray(cuts[i], cuts[i + 1])).toString("base64");
    agent.send(room, { kind: "agent-output", adapter_id: "coder", invocation_id: "inv-e2e", data_b64 });
  }
  agent.send(room, { kind: "agent-output-eof", adapter_id: "coder", invocation_id: "inv-e2e", reason: "done" });

  const entry = await until("the invocation to complete", () => messages(alice).find((m) => m.invocationId === "inv-e2e" && m.isComplete));
  expect(entry).toMatchObject({ id: "agent_inv-e2e", device: "coder", isAgent: true, eofReason: "done" });
  expect(messages(alice).filter((m) => m.isAgent)).toHaveLength(1);
  // A finished run's output is what its terminal is given (from memory, or from the store once kept there).
  let output = "";
  const leave = alice.subscribeAgentOutput("inv-e2e", (text) => (output += text));
  await until("the run's output", () => output !== "");
  leave();
  expect(output).toBe(new TextDecoder().decode(bytes));

  alice.send("@nobody 你好");
  await until("a notice for an unknown agent", () => messages(alice).find((m) => m.isSystem));
  alice.end();
  agent.close();
});

test("a relay restart is survived and the outbox is delivered in order", async () => {
  const room = newRoom();
  const alice = await openSession(room, "anon-alice3");
  // Longest waits: the first retry 1.2 s after the drop, the second 3.6 s after it. The
  // relay comes back in between, and an agent joins to watch, before alice's second try.
  const random = Math.random;
  Math.random = () => 0.9999;
  try {
    await server.stop();
    await until("alice to notice the drop", () => alice.getSnapshot().status === "reconnecting");
    alice.send("sent while down 1");
    alice.send("sent while down 2");
    alice.sendRaw(JSON.stringify({ kind: "cancel-invocation", invocation_id: "inv-x" }));
    await new Promise((r) => setTimeout(r, 1500));
    // Same address and data: clients reconnect to it with nothing lost.
    server = await startTessaryServer({ dataDir: server.dataDir, port, args: SERVER_ARGS });
  } finally {
    Math.random = random;
  }
  const agent = await ScriptedAgent.connect(room);
  expect(alice.getSnapshot().status, "the agent must be in the room before alice reconnects").toBe("reconnecting");
  await until("alice to reconnect", () => alice.getSnapshot().status === "open");
  const texts = await until("the queued texts", () => {
    const got = agent.frames.map((f) => f.text);
    return got.length >= 4 ? got : null;
  });
  // Chat messages are kept in the store and go out once the relay's replay is in, after the
  // connection's own queue of control frames.
  expect(texts.slice(0, 4)).toEqual([
    '{"kind":"invocation-list-query"}',
    '{"kind":"cancel-invocation","invocation_id":"inv-x"}',
    "sent while down 1",
    "sent while down 2",
  ]);
  expect(messages(alice).filter((m) => m.fromSelf).map((m) => m.text)).toEqual(["sent while down 1", "sent while down 2"]);
  alice.end();
  agent.close();
});
