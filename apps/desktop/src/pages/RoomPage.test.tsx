import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import type { AuthUser, PublicProfile, RoomAdapter } from "../lib/auth/authTypes";
import type { Peer, UseRoomResult, WsStatus } from "../lib/room/types";
import { DialogProvider } from "../components/dialogs/DialogProvider";
import { AGENT_PRESENCE_SETTLE_MS, OFFLINE_COMPOSER_NOTE, RoomPage } from "./RoomPage";

const room = vi.hoisted(() => ({
  calls: [] as { roomId: string; deviceId: string }[],
  peers: [] as Peer[],
  status: "open" as WsStatus,
}));
const auth = vi.hoisted(() => ({ user: null as AuthUser | null }));
const api = vi.hoisted(() => ({
  adapters: vi.fn<(room: string) => Promise<RoomAdapter[]>>(),
  profile: vi.fn<(id: string) => Promise<PublicProfile | null>>(),
}));

vi.mock("../lib/useRoom", () => ({
  useRoom: (roomId: string, deviceId: string): UseRoomResult => {
    room.calls.push({ roomId, deviceId });
    return {
      messages: [],
      peers: room.peers,
      status: room.status,
      send: () => {},
      sendAttachment: () => true,
      sendRaw: () => {},
      retrySend: () => {},
      discardSend: () => {},
      subscribeAgentOutput: () => () => {},
    };
  },
}));
vi.mock("../lib/auth/AuthProvider", () => ({ useAuth: () => ({ user: auth.user, session: auth.user ? "tok" : null }) }));
vi.mock("../lib/auth/authApi", () => ({ getRoomAdapters: api.adapters, getUserProfile: api.profile }));

const me: AuthUser = { id: "usr_me", email: "me@example.com", display_name: "Me", username: null, avatar_url: null };

/** Renders and lets the first adapter answer arrive. */
async function renderAt(path: string) {
  const router = createMemoryRouter([{ path: "/rooms/:roomId", element: <RoomPage /> }], { initialEntries: [path] });
  await act(async () => {
    render(
      <DialogProvider>
        <RouterProvider router={router} />
      </DialogProvider>,
    );
  });
  return router;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  room.calls.length = 0;
  room.peers = [];
  room.status = "open";
  auth.user = null;
  api.adapters.mockReset().mockResolvedValue([]);
  api.profile.mockReset().mockResolvedValue(null);
  localStorage.clear();
});

const lastDevice = () => room.calls.at(-1)!.deviceId;

describe("RoomPage device id", () => {
  it("joins with the device query even when signed in", async () => {
    auth.user = me;
    await renderAt("/rooms/r1?device=bob");
    expect(lastDevice()).toBe("bob");
  });

  it("uses the account id when signed in and never touches the stored anonymous id", async () => {
    auth.user = me;
    await renderAt("/rooms/r1");
    expect(lastDevice()).toBe("usr_me");
    expect(localStorage.getItem("tessary.deviceId")).toBeNull();
  });

  it("makes and keeps an anonymous id without an account", async () => {
    await renderAt("/rooms/r1");
    expect(lastDevice()).toMatch(/^anon-[0-9a-z]{6}$/);
    expect(localStorage.getItem("tessary.deviceId")).toBe(lastDevice());
  });
});

describe("RoomPage refused by the relay", () => {
  it.each([
    ["a signed-in non-member", me, "/rooms/team", "请向这个 Room 的成员索取邀请链接"],
    ["an anonymous visitor", null, "/rooms/team", "请先登录"],
    ["a third person at a direct room", me, "/rooms/dm-usr_a-usr_b", "只有他们本人"],
  ])("tells %s plainly, with no composer and no reconnect line", async (_who, user, path, hint) => {
    auth.user = user;
    room.status = "refused";
    await renderAt(path);
    const notice = screen.getByRole("alert");
    expect(notice.textContent).toContain("你不是这个 Room 的成员");
    expect(notice.textContent).toContain(hint);
    expect(screen.queryByRole("textbox", { name: "消息" })).toBeNull();
    expect(screen.queryByText(/重连中/)).toBeNull();
  });
});

describe("RoomPage adapters", () => {
  it("asks again shortly after an agent host joins or leaves, not for people", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    try {
      const router = await renderAt("/rooms/a");
      const asked = () => api.adapters.mock.calls.length;
      const before = asked();
      const show = async (peers: Peer[]) => {
        room.peers = peers;
        await act(() => router.navigate("/rooms/a?tick=" + peers.length));
        await act(async () => vi.advanceTimersByTime(AGENT_PRESENCE_SETTLE_MS));
      };
      await show([{ conn_id: 1, device_id: "anon-abc123" }, { conn_id: 2, device_id: "usr_b" }]);
      expect(asked()).toBe(before);
      api.adapters.mockResolvedValue([{ id: "newbie", usages: [], trust_scope: "auto" }]);
      await show([{ conn_id: 3, device_id: "my-mac" }]);
      expect(asked()).toBe(before + 1);
      await act(async () => {});
      expect(screen.getByRole("button", { name: /newbie/ })).toBeTruthy();
      await show([]);
      expect(asked()).toBe(before + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("asks at once and every 30 s, dropping a late answer for the previous room", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      const forA = deferred<RoomAdapter[]>();
      api.adapters.mockImplementation((r) => (r === "a" ? forA.promise : Promise.resolve([{ id: "bee", usages: [], trust_scope: "auto" }])));
      const router = await renderAt("/rooms/a");
      // With the session: a room that is not open answers its members only.
      expect(api.adapters).toHaveBeenCalledWith("a", auth.user ? "tok" : null);
      await act(() => router.navigate("/rooms/b"));
      await act(async () => {});
      await screen.findByRole("button", { name: /bee/ });
      await act(async () => forA.resolve([{ id: "late", usages: [], trust_scope: "auto" }]));
      expect(screen.queryByText("late")).toBeNull();
      const before = api.adapters.mock.calls.length;
      await act(async () => vi.advanceTimersByTime(30_000));
      expect(api.adapters.mock.calls.length).toBe(before + 1);
      expect(api.adapters.mock.calls.at(-1)![0]).toBe("b");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("RoomPage room id", () => {
  it.each([
    ["too long", `/rooms/${"r".repeat(129)}`, "房间名太长"],
    ["too long in bytes", `/rooms/${encodeURIComponent("房".repeat(43))}`, "房间名太长"],
    ["a control character", `/rooms/${encodeURIComponent("a\u0001b")}`, "不允许的字符"],
  ])("says a room id with %s is not valid and does not connect", async (_, path, reason) => {
    await renderAt(path);
    expect(screen.getByRole("alert").textContent).toContain("这个房间名无效");
    expect(screen.getByRole("alert").textContent).toContain(reason);
    expect(room.calls).toEqual([]);
    expect(screen.queryByRole("textbox", { name: "消息" })).toBeNull();
  });

  it("takes a room id of exactly 128 bytes", async () => {
    await renderAt(`/rooms/${"r".repeat(128)}`);
    expect(room.calls.at(-1)?.roomId).toBe("r".repeat(128));
  });
});

describe("RoomPage header", () => {
  it("shows the connection state; without a connection the composer still takes messages, saying they are kept", async () => {
    room.status = "reconnecting";
    await renderAt("/rooms/r1");
    expect(screen.getByText("# r1")).toBeTruthy();
    expect(screen.getByText("WS 重连中…")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "消息" }) as HTMLTextAreaElement).disabled).toBe(false);
    expect(screen.getByText(OFFLINE_COMPOSER_NOTE)).toBeTruthy();
  });

  it("stores the alert mode chosen from the bell menu, per room", async () => {
    const router = await renderAt("/rooms/r1");
    fireEvent.click(screen.getByRole("button", { name: "通知: 全部" }));
    fireEvent.click(await screen.findByRole("menuitemradio", { name: /完全静音/ }));
    expect(screen.getByRole("button", { name: "已静音" })).toBeTruthy();
    expect(JSON.parse(localStorage.getItem("tessary.notify.room-prefs")!)).toEqual({ r1: "muted" });
    await act(() => router.navigate("/rooms/r2"));
    expect(screen.getByRole("button", { name: "通知: 全部" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "通知: 全部" }));
    await screen.findByRole("menu");
    // The outside-click listener is attached by an effect that may run just after the menu shows.
    await waitFor(() => {
      fireEvent.mouseDown(document.body);
      expect(screen.queryByRole("menu")).toBeNull();
    });
  });
});

describe("RoomPage members", () => {
  it("lists the user, agents and peers, with profiles looked up once per peer change", async () => {
    auth.user = me;
    api.adapters.mockResolvedValue([{ id: "claude", description: null, usages: [], trust_scope: "confirm-each" }]);
    api.profile.mockImplementation(async (id) => (id === "usr_pat" ? { id, username: "pat", display_name: "Pat", avatar_url: null } : null));
    room.peers = [
      { conn_id: 1, device_id: "usr_pat" },
      { conn_id: 2, device_id: "usr_ghost_1234567" },
      { conn_id: 3, device_id: "anon-abc123" },
    ];
    await renderAt("/rooms/r1");
    const panel = screen.getByRole("complementary", { name: "在线成员" });
    await within(panel).findByText("Pat");
    await within(panel).findByText("claude");
    expect(within(panel).getByText("usr_ghost_")).toBeTruthy();
    expect(within(panel).getByText("匿名用户")).toBeTruthy();
    expect(within(panel).getByText("5")).toBeTruthy();
    expect(api.profile.mock.calls.map((c) => c[0]).sort()).toEqual(["usr_ghost_1234567", "usr_pat"]);
    expect((within(panel).getByTitle("当前账号") as HTMLButtonElement).disabled).toBe(true);
  });

  it("opens the direct room of the user and the person, and focuses an agent in the composer", async () => {
    auth.user = me;
    api.adapters.mockResolvedValue([{ id: "claude", description: null, usages: [], trust_scope: "confirm-each" }]);
    room.peers = [{ conn_id: 7, device_id: "Bob" }];
    const router = await renderAt("/rooms/r1");
    fireEvent.click(await screen.findByTitle("打开 @claude 终端会话"));
    await waitFor(() => expect((screen.getByRole("textbox", { name: "消息" }) as HTMLTextAreaElement).value).toBe("@claude interactive "));
    fireEvent.click(screen.getByTitle("和 Bob 单独聊天"));
    await waitFor(() => expect(router.state.location.pathname).toBe("/rooms/dm-bob-usr_me"));
  });
});
