import { act, renderHook, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getStorage } from "./storage";
import { FakeWebSocket, installFakeWebSocket } from "./room/testing/fakeWebSocket";
import { useRoom } from "./useRoom";

const realWebSocket = globalThis.WebSocket;

beforeEach(async () => {
  installFakeWebSocket();
  const storage = await getStorage();
  await storage.appendEvent({
    seq: 0,
    blockId: "hist-b",
    serverSeq: null,
    roomId: "hook-b",
    ts: 5,
    senderId: "peer",
    senderKind: "human",
    type: "text",
    body: { content: "from room b", mentions: [] },
    sig: null,
  });
});
afterEach(() => {
  globalThis.WebSocket = realWebSocket;
});

describe("useRoom", () => {
  it("switching rooms closes the old socket, empties peers and shows the new room's history", async () => {
    const { result, rerender, unmount } = renderHook(({ room }) => useRoom(room, "anon-hook01", null), {
      initialProps: { room: "hook-a" },
    });
    await waitFor(() => expect(FakeWebSocket.instances).toHaveLength(1));
    const first = FakeWebSocket.last();
    act(() => first.serverOpen());
    expect(result.current.status).toBe("open");
    act(() => first.serverMessage('{"kind":"presence","event":"joined","conn_id":1,"device_id":"x"}'));
    act(() => result.current.send("hello a"));
    expect(result.current.peers).toHaveLength(1);
    await waitFor(() => expect(first.sent).toEqual(["hello a"]));

    rerender({ room: "hook-b" });
    await waitFor(() => expect(result.current.messages.map((m) => m.text)).toEqual(["from room b"]));
    expect(first.readyState).toBe(FakeWebSocket.CLOSED);
    expect(result.current.peers).toEqual([]);
    const second = FakeWebSocket.last();
    expect(second.url).toContain("room=hook-b");
    unmount();
    expect(second.readyState).toBe(FakeWebSocket.CLOSED);
  });

  it("an account device offers its session token as a subprotocol", async () => {
    renderHook(() => useRoom("hook-c", "usr_42", { id: "usr_42" }, { getSessionToken: () => "tok" }));
    await waitFor(() => expect(FakeWebSocket.instances.length).toBeGreaterThan(0));
    expect(FakeWebSocket.last().protocols).toEqual(["tessary.v1", "tessary.envelope.v1", "tessary.bearer.dG9r"]);
  });

  it("a double mount leaves exactly one live connection", async () => {
    const { result } = renderHook(() => useRoom("hook-d", "anon-hook02", null), { wrapper: StrictMode });
    await waitFor(() => expect(FakeWebSocket.instances.filter((ws) => ws.readyState !== FakeWebSocket.CLOSED)).toHaveLength(1));
    const live = FakeWebSocket.instances.find((ws) => ws.readyState !== FakeWebSocket.CLOSED)!;
    act(() => live.serverOpen());
    expect(result.current.status).toBe("open");
  });
});
