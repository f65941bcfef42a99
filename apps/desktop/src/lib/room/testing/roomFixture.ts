// A room session over a fake relay socket and the shared test store, for the tests of the
// session's parts. Each test file still mocks "../alerts" itself (mocks are per file).
import { afterEach, beforeEach, vi } from "vitest";
import { maybeNotify } from "../../alerts";
import { getStorage } from "../../storage";
import type { Storage, StoredEvent, StoredRoom } from "../../storage/types";
import { RoomSession } from "../roomSession";
import type { RoomUser } from "../types";
import { FakeWebSocket, installFakeWebSocket } from "./fakeWebSocket";

export const DEVICE = "anon-me0001";
let roomCounter = 0;

export function b64(bytes: Uint8Array | string): string {
  const raw = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
  return btoa(String.fromCharCode(...raw));
}
export const chunk = (inv: string, data: Uint8Array | string, adapter = "coder") =>
  JSON.stringify({ kind: "agent-output", adapter_id: adapter, invocation_id: inv, data_b64: b64(data) });
export const eof = (inv: string, reason?: string, adapter = "coder") =>
  JSON.stringify({ kind: "agent-output-eof", adapter_id: adapter, invocation_id: inv, ...(reason ? { reason } : {}) });

/** Lets background store writes finish (IndexedDB runs on real immediates). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setImmediate(r));
}

export function room(id: string, extra: Partial<StoredRoom> = {}): StoredRoom {
  return {
    id,
    name: id,
    lastMsgId: null,
    lastMsgText: null,
    lastMsgTs: null,
    unread: 0,
    hasMention: false,
    readCursor: 0,
    joinedAt: 1,
    pinned: false,
    ...extra,
  };
}

export function stored(roomId: string, blockId: string, content: string, extra: Partial<StoredEvent> = {}): StoredEvent {
  return {
    seq: 0,
    blockId,
    serverSeq: null,
    roomId,
    ts: 1000,
    senderId: "peer",
    senderKind: "human",
    type: "text",
    body: { content, mentions: [] },
    sig: null,
    ...extra,
  };
}

export async function openRoom(options: { user?: RoomUser | null; setup?: (s: Storage, roomId: string) => Promise<void> } = {}) {
  const roomId = `room-${++roomCounter}`;
  const storage = await getStorage();
  await options.setup?.(storage, roomId);
  const session = new RoomSession({ roomId, deviceId: DEVICE });
  await session.start(options.user ?? null);
  const ws = FakeWebSocket.last();
  ws.serverOpen();
  return { roomId, storage, session, ws, messages: () => session.getSnapshot().messages };
}

/** Fake socket, fake clock at a fixed time, and a cleared alert mock around each test. */
export function withRoomFixture(): void {
  const realWebSocket = globalThis.WebSocket;
  beforeEach(() => {
    installFakeWebSocket();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(1_700_000_000_000);
    vi.mocked(maybeNotify).mockClear();
  });
  afterEach(() => {
    vi.useRealTimers();
    globalThis.WebSocket = realWebSocket;
  });
}
