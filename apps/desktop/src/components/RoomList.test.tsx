import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, Outlet, RouterProvider } from "react-router";
import { newRoom } from "../lib/conversation/roomSummary";
import { getStorage, notifyRoomsChanged } from "../lib/storage";
import { DialogProvider } from "./dialogs/DialogProvider";
import { RoomList } from "./RoomList";

async function resetStore() {
  const store = await getStorage();
  for (const r of await store.listRooms()) {
    await store.deleteEventsOfRoom(r.id);
    await store.deleteRoom(r.id);
  }
  return store;
}

function renderAt(path: string) {
  const router = createMemoryRouter(
    [
      {
        path: "/rooms",
        element: (
          <>
            <RoomList />
            <Outlet />
          </>
        ),
        children: [
          { index: true, element: <p>empty state</p> },
          { path: ":roomId", element: <p>room page</p> },
        ],
      },
    ],
    { initialEntries: [path] },
  );
  render(
    <DialogProvider>
      <RouterProvider router={router} />
    </DialogProvider>,
  );
  return router;
}

const cards = () => within(screen.getByRole("complementary", { name: "会话列表" })).queryAllByRole("link");
const card = (name: string) => cards().find((c) => c.querySelector(".room-card-name")!.textContent === name)!;
const names = () => cards().map((c) => c.querySelector(".room-card-name")!.textContent);
const dialog = () => screen.getByRole("dialog");

async function answerPrompt(text: string, confirm: string) {
  const box = await screen.findByRole("dialog");
  const input = within(box).getByRole("textbox");
  await userEvent.clear(input);
  if (text) await userEvent.type(input, text);
  await userEvent.click(within(box).getByRole("button", { name: confirm }));
}

describe("RoomList", () => {
  beforeEach(async () => {
    await resetStore();
  });

  it("stores and shows the default room and the agents' room on a fresh store", async () => {
    renderAt("/rooms");
    // The first test opens the store, which takes a while on a busy machine.
    await waitFor(() => expect(cards()).toHaveLength(2), { timeout: 10000 });
    // Equal (no) times keep the store's order by id.
    expect(names()).toEqual(["AI 结对", "主会话"]);
    expect(card("主会话").textContent).toContain("（暂无消息）");
    expect(card("主会话").textContent).toContain("—");
    expect(card("AI 结对").getAttribute("href")).toMatch(/\/rooms\/ai-pair$/);
    const store = await getStorage();
    expect(await store.getRoom("default")).toMatchObject({ name: "主会话", unread: 0, pinned: false });
    expect(await store.getRoom("ai-pair")).toMatchObject({ name: "AI 结对", unread: 0, pinned: false });
  });

  it("sorts by last activity and shows the badge", async () => {
    const store = await getStorage();
    await store.upsertRoom({ ...newRoom("old", "Old"), lastMsgTs: 1000, lastMsgText: "ancient" });
    await store.upsertRoom({ ...newRoom("new", "New"), lastMsgTs: Date.now(), lastMsgText: "fresh", unread: 100 });
    await store.upsertRoom({ ...newRoom("ment", "Ment"), lastMsgTs: 5000, hasMention: true });
    renderAt("/rooms");
    await waitFor(() => expect(cards()).toHaveLength(3));
    expect(cards().map((c) => c.querySelector(".room-card-name")!.textContent)).toEqual(["New", "Ment", "Old"]);
    expect(screen.getByTitle("未读").textContent).toBe("99+");
    expect(screen.getByTitle("有 @我的未读").textContent).toBe("@");
  });

  it("creates rooms from a name, twice with the same name", async () => {
    const router = renderAt("/rooms");
    await waitFor(() => expect(cards()).toHaveLength(2));
    await userEvent.click(screen.getByRole("button", { name: "新建会话" }));
    expect(within(dialog()).getByText("会话名称")).toBeTruthy();
    await answerPrompt("Hello World", "创建");
    await waitFor(() => expect(router.state.location.pathname).toBe("/rooms/hello-world"));
    await userEvent.click(screen.getByRole("button", { name: "新建会话" }));
    await answerPrompt("Hello World", "创建");
    await waitFor(() => expect(router.state.location.pathname).toMatch(/^\/rooms\/hello-world-[0-9a-z]{4}$/));
    await waitFor(() => expect(cards().filter((c) => c.textContent?.includes("Hello World"))).toHaveLength(2));
    expect(cards().find((c) => c.getAttribute("href")?.endsWith("/rooms/hello-world"))).toBeTruthy();
  });

  it("renames through the context menu; blank or unchanged names change nothing", async () => {
    renderAt("/rooms");
    await waitFor(() => expect(cards()).toHaveLength(2));
    const open = () => fireEvent.contextMenu(card("主会话"), { clientX: 10, clientY: 10 });
    open();
    await userEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    expect(screen.queryByRole("menu")).toBeNull();
    const store = await getStorage();
    const before = await store.getRoom("default");
    const upsert = vi.spyOn(store, "upsertRoom");
    await answerPrompt("   ", "保存");
    // Blank, then the name it already has (padded): neither is written.
    open();
    await userEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    await answerPrompt(`  ${before!.name}  `, "保存");
    expect(upsert).not.toHaveBeenCalled();
    expect(await store.getRoom("default")).toEqual(before);
    upsert.mockRestore();
    open();
    await userEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    await answerPrompt("Lobby", "保存");
    await waitFor(() => expect(names()).toContain("Lobby"));
    expect(await (await getStorage()).getRoom("default")).toMatchObject({ id: "default", name: "Lobby" });
  });

  it("clears a room's history but keeps the room", async () => {
    const store = await getStorage();
    await store.upsertRoom({ ...newRoom("a", "Alpha"), lastMsgTs: Date.now(), lastMsgText: "hi", unread: 2 });
    await store.appendEvent({ seq: 0, blockId: "b1", serverSeq: null, roomId: "a", ts: 1, senderId: "x", senderKind: "human", type: "text", body: { content: "hi", mentions: [] }, sig: null });
    renderAt("/rooms/a");
    await waitFor(() => expect(cards()).toHaveLength(1));
    fireEvent.contextMenu(cards()[0]!, { clientX: 10, clientY: 10 });
    await userEvent.click(screen.getByRole("menuitem", { name: "清空历史" }));
    expect(within(dialog()).getByText('确定清空"Alpha"的所有消息？该 Room 本身不会删除。')).toBeTruthy();
    await userEvent.click(within(dialog()).getByRole("button", { name: "清空" }));
    await waitFor(() => expect(cards()[0]!.textContent).toContain("（暂无消息）"));
    expect(await store.listEvents("a")).toEqual([]);
    expect(await store.getRoom("a")).toMatchObject({ unread: 0, lastMsgText: null });
  });

  it("deleting the open room returns to the empty state; the last room brings back the default", async () => {
    const store = await getStorage();
    await store.upsertRoom(newRoom("a", "Alpha"));
    await store.upsertRoom(newRoom("b", "Beta"));
    const router = renderAt("/rooms/a");
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.contextMenu(cards().find((c) => c.textContent?.includes("Beta"))!, { clientX: 10, clientY: 10 });
    await userEvent.click(screen.getByRole("menuitem", { name: "删除会话" }));
    await userEvent.click(within(dialog()).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(router.state.location.pathname).toBe("/rooms/a");
    fireEvent.contextMenu(cards()[0]!, { clientX: 10, clientY: 10 });
    await userEvent.click(screen.getByRole("menuitem", { name: "删除会话" }));
    expect(within(dialog()).getByText('确定删除"Alpha"？会话及所有历史都会被清除，无法恢复。')).toBeTruthy();
    await userEvent.click(within(dialog()).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/rooms"));
    await waitFor(() => expect(names()).toEqual(["AI 结对", "主会话"]));
  });

  it("closes the menu on Escape and on a press outside, and keeps it inside the window", async () => {
    renderAt("/rooms");
    await waitFor(() => expect(cards()).toHaveLength(2));
    fireEvent.contextMenu(card("主会话"), { clientX: window.innerWidth - 2, clientY: window.innerHeight - 2 });
    const menu = screen.getByRole("menu", { name: "会话 主会话 操作" });
    expect(menu.style.left).toBe(`${window.innerWidth - 184}px`);
    expect(menu.style.top).toBe(`${window.innerHeight - 134}px`);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.contextMenu(card("主会话"), { clientX: 5, clientY: 5 });
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("reloads on the room change signal", async () => {
    renderAt("/rooms");
    await waitFor(() => expect(cards()).toHaveLength(2));
    const store = await getStorage();
    await store.upsertRoom({ ...newRoom("z", "Zed"), lastMsgTs: Date.now(), lastMsgText: "new preview" });
    act(() => notifyRoomsChanged());
    await waitFor(() => expect(cards()[0]!.textContent).toContain("new preview"));
  });
});
