import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeWebSocket, installFakeWebSocket } from "./testing/fakeWebSocket";
import type { WsStatus } from "./types";
import { backoffDelay, buildUrl, CLOSE_NOT_MEMBER, subprotocols, WsClient, type WsClientOptions } from "./wsClient";

const realWebSocket = globalThis.WebSocket;

function makeClient(extra: Partial<WsClientOptions> = {}) {
  const received: string[] = [];
  const statuses: WsStatus[] = [];
  const client = new WsClient({
    url: "ws://relay.test/ws",
    room: "lobby",
    device: "anon-abc123",
    onMessage: (t) => received.push(t),
    onStatus: (s) => statuses.push(s),
    ...extra,
  });
  return { client, received, statuses };
}

beforeEach(() => {
  installFakeWebSocket();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  globalThis.WebSocket = realWebSocket;
});

describe("buildUrl", () => {
  it.each([
    [undefined, "ws://r/ws?room=a+b&device=d%26x"],
    [-1, "ws://r/ws?room=a+b&device=d%26x"],
    // A room never held asks for its whole retained history.
    [0, "ws://r/ws?room=a+b&device=d%26x&since=0"],
    [42, "ws://r/ws?room=a+b&device=d%26x&since=42"],
  ])("since %s", (since, expected) => {
    expect(buildUrl({ url: "ws://r/ws", room: "a b", device: "d&x", since })).toBe(expected);
  });
});

describe("subprotocols", () => {
  it("offers the token only for an account device, base64url without padding", () => {
    expect(subprotocols("anon-abc123", "tok")).toEqual(["tessary.v1", "tessary.envelope.v1"]);
    expect(subprotocols("usr_1", null)).toEqual(["tessary.v1", "tessary.envelope.v1"]);
    // "s?>" encodes to "cz8+" in standard base64: both url-unsafe characters and no padding case.
    expect(subprotocols("usr_1", "s?>~")).toEqual(["tessary.v1", "tessary.envelope.v1", "tessary.bearer.cz8-fg"]);
  });

  it("keeps the token out of the address", () => {
    const { client } = makeClient({ device: "usr_9", getSessionToken: () => "secret-token" });
    client.connect();
    expect(FakeWebSocket.last().url).not.toContain("secret");
    expect(FakeWebSocket.last().protocols[2]).toMatch(/^tessary\.bearer\./);
  });

  it("reports the subprotocol the relay chose, and reads since anew for each attempt", () => {
    let since = 3;
    const { client } = makeClient({ since: () => since });
    client.connect();
    expect(FakeWebSocket.last().url).toContain("since=3");
    FakeWebSocket.last().serverOpen("tessary.envelope.v1");
    expect(client.protocol()).toBe("tessary.envelope.v1");
    since = 9;
    FakeWebSocket.last().serverDrop();
    vi.runOnlyPendingTimers();
    expect(FakeWebSocket.last().url).toContain("since=9");
    FakeWebSocket.last().serverOpen("tessary.v1");
    expect(client.protocol()).toBe("tessary.v1");
  });
});

describe("refusal", () => {
  it("a room refused by the relay ends the client: no retry, status refused, outbox kept back", () => {
    const { client, statuses } = makeClient();
    client.connect();
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    ws.serverClose(CLOSE_NOT_MEMBER);
    client.send("never sent");
    vi.advanceTimersByTime(120_000);
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(statuses).toEqual(["connecting", "open", "refused"]);
    expect(client.getStatus()).toBe("refused");
    client.close();
    expect(client.getStatus()).toBe("closed");
  });

  it("any other close code is a failure to retry", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const { client, statuses } = makeClient();
    client.connect();
    FakeWebSocket.last().serverOpen();
    FakeWebSocket.last().serverClose(1011);
    vi.advanceTimersByTime(1000);
    expect(FakeWebSocket.instances).toHaveLength(2);
    expect(statuses).toEqual(["connecting", "open", "reconnecting"]);
    client.close();
  });
});

describe("backoff", () => {
  it("doubles from 1 s up to 30 s, within 20 % either way", () => {
    const bases = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
    bases.forEach((base, retry) => {
      expect(backoffDelay(retry, 0)).toBe(base);
      expect(backoffDelay(retry, -1)).toBe(base * 0.8);
      expect(backoffDelay(retry, 0.99999)).toBeLessThan(base * 1.2);
      expect(backoffDelay(retry, 0.99999)).toBeGreaterThanOrEqual(base * 1.2 - 1);
    });
  });

  it("a relay that refuses everything is retried at 1, 2, 4, 8, 16, 30, 30 s, reporting reconnecting once", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5); // r = 0: no jitter
    const { client, statuses } = makeClient();
    client.connect();
    FakeWebSocket.last().serverDrop();
    for (const wait of [1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
      const before = FakeWebSocket.instances.length;
      vi.advanceTimersByTime(wait - 1);
      expect(FakeWebSocket.instances.length).toBe(before);
      vi.advanceTimersByTime(1);
      expect(FakeWebSocket.instances.length).toBe(before + 1);
      FakeWebSocket.last().serverDrop();
    }
    expect(statuses).toEqual(["connecting", "reconnecting"]);
    expect(client.getStatus()).toBe("reconnecting");
  });

  it("a successful open starts the sequence again at 1 s", () => {
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    const { client } = makeClient();
    client.connect();
    FakeWebSocket.last().serverDrop();
    vi.advanceTimersByTime(1000);
    FakeWebSocket.last().serverDrop();
    vi.advanceTimersByTime(2000);
    FakeWebSocket.last().serverOpen();
    FakeWebSocket.last().serverDrop();
    const before = FakeWebSocket.instances.length;
    vi.advanceTimersByTime(1000);
    expect(FakeWebSocket.instances.length).toBe(before + 1);
  });

  it("an address refused at once is retried like a failed attempt", () => {
    const { client, statuses } = makeClient();
    FakeWebSocket.refuseConstruction = true;
    client.connect();
    expect(statuses).toEqual(["connecting", "reconnecting"]);
    FakeWebSocket.refuseConstruction = false;
    vi.advanceTimersByTime(1200);
    expect(FakeWebSocket.instances.length).toBe(1);
  });
});

describe("status and frames", () => {
  it("reports connecting, open, then closed, each once", () => {
    const { client, statuses } = makeClient();
    client.connect();
    FakeWebSocket.last().serverOpen();
    client.close();
    client.close();
    expect(statuses).toEqual(["connecting", "open", "closed"]);
  });

  it("passes text frames unchanged and drops binary ones", () => {
    const { client, received } = makeClient();
    client.connect();
    const ws = FakeWebSocket.last();
    ws.serverOpen();
    ws.serverMessage("  {not json ");
    ws.serverMessage(new ArrayBuffer(4));
    expect(received).toEqual(["  {not json "]);
  });

  it("close while waiting for a reconnect makes no further attempt", () => {
    const { client, statuses } = makeClient();
    client.connect();
    FakeWebSocket.last().serverDrop();
    client.close();
    vi.advanceTimersByTime(60_000);
    expect(FakeWebSocket.instances.length).toBe(1);
    expect(statuses.at(-1)).toBe("closed");
    client.connect();
    expect(FakeWebSocket.instances.length).toBe(1);
  });
});

describe("outbox", () => {
  it("texts sent while down leave in order right after the open, after what onStatus sent", () => {
    const { client } = makeClient({
      onStatus: (s) => {
        if (s === "open") client.send("from-status");
      },
    });
    client.send("one");
    client.connect();
    const first = FakeWebSocket.last();
    first.serverOpen();
    first.serverDrop();
    client.send("two");
    client.send("three");
    client.send("four");
    vi.advanceTimersByTime(1200);
    const second = FakeWebSocket.last();
    expect(second).not.toBe(first);
    second.serverOpen();
    expect(first.sent).toEqual(["from-status", "one"]);
    expect(second.sent).toEqual(["from-status", "two", "three", "four"]);
    client.send("five");
    expect(second.sent.at(-1)).toBe("five");
  });

  it("texts sent after close are never sent", () => {
    const { client } = makeClient();
    client.connect();
    const ws = FakeWebSocket.last();
    client.close();
    client.send("late");
    ws.serverOpen();
    expect(ws.sent).toEqual([]);
  });
});
