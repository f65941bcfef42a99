import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider, useLocation } from "react-router";
import { newRoom } from "../../lib/conversation/roomSummary";
import { getStorage, type StoredEvent } from "../../lib/storage";
import { MessageSearch } from "./MessageSearch";

vi.mock("../../lib/auth/AuthProvider", () => ({ useAuth: () => ({ user: { id: "usr_me" } }) }));

let n = 0;
function event(roomId: string, content: string, senderId = "peer"): StoredEvent {
  n += 1;
  return { seq: 0, blockId: `blk${n}`, serverSeq: null, roomId, ts: Date.now() - 1000 + n, senderId, senderKind: "human", type: "text", body: { content, mentions: [] }, sig: null };
}

function Where() {
  const { pathname, state } = useLocation();
  return <p data-testid="where">{`${pathname} ${JSON.stringify(state)}`}</p>;
}

function renderAt(path: string) {
  const page = (
    <>
      <MessageSearch />
      <Where />
      <input aria-label="elsewhere" />
    </>
  );
  const router = createMemoryRouter(
    [
      { path: "/rooms", element: page },
      { path: "/rooms/:roomId", element: page },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
}

const field = () => screen.getByRole("combobox");
const results = () => within(screen.getByRole("listbox")).queryAllByRole("option");

beforeEach(async () => {
  const store = await getStorage();
  for (const r of await store.listRooms()) {
    await store.deleteEventsOfRoom(r.id);
    await store.deleteRoom(r.id);
  }
  await store.deleteEventsOfRoom("dm");
  await store.upsertRoom(newRoom("plans", "计划"));
  await store.upsertRoom(newRoom("misc", "杂项"));
  await store.appendEvent(event("plans", "Ship the search box on Friday", "usr_me"));
  await store.appendEvent(event("misc", "lunch at noon"));
  await store.appendEvent(event("dm", "the search was slow", "usr_bob"));
});

describe("MessageSearch", () => {
  it("Ctrl+K searches every room: newest first with room, author and the match marked", async () => {
    renderAt("/rooms");
    fireEvent.keyDown(window, { key: "k", ctrlKey: true });
    expect(document.activeElement).toBe(field());
    await userEvent.type(field(), "SEARCH");
    await waitFor(() => expect(results()).toHaveLength(2));
    const [first, second] = results();
    // A room that is not listed shows its id.
    expect(first!.textContent).toContain("# dm");
    expect(first!.textContent).toContain("usr_bob");
    expect(second!.textContent).toContain("# 计划");
    expect(second!.textContent).toContain("我");
    expect(second!.querySelector("mark")!.textContent).toBe("search");
    expect(screen.getByRole("status").textContent).toBe("共 2 条结果");
  });

  it("Ctrl+F in a room searches that room only, until the scope is removed", async () => {
    renderAt("/rooms/plans");
    fireEvent.keyDown(window, { key: "f", ctrlKey: true });
    await userEvent.type(field(), "search");
    await waitFor(() => expect(results()).toHaveLength(1));
    expect(results()[0]!.textContent).toContain("Ship the search box");
    await userEvent.click(screen.getByRole("button", { name: "搜索全部会话" }));
    await waitFor(() => expect(results()).toHaveLength(2));
  });

  it("Enter opens the room of the chosen hit with the message to show; a click does the same", async () => {
    renderAt("/rooms/misc");
    field().focus();
    await userEvent.type(field(), "search");
    await waitFor(() => expect(results()).toHaveLength(2));
    await userEvent.keyboard("{ArrowDown}{Enter}");
    expect(screen.getByTestId("where").textContent).toMatch(/^\/rooms\/plans \{"focusMessage":"blk\d+"\}$/);
    expect(field()).toHaveProperty("value", "");
    expect(screen.queryByRole("listbox")).toBeNull();

    field().focus();
    await userEvent.type(field(), "slow");
    await waitFor(() => expect(results()).toHaveLength(1));
    await userEvent.click(results()[0]!);
    expect(screen.getByTestId("where").textContent).toMatch(/^\/rooms\/dm /);
  });

  it("Escape closes and clears; a query without hits says so", async () => {
    renderAt("/rooms");
    field().focus();
    await userEvent.type(field(), "nothing like this");
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("没有找到匹配的消息"));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(field()).toHaveProperty("value", "");
  });

  it("leaves Ctrl+F to the page outside a room and Ctrl+K to a terminal", async () => {
    renderAt("/rooms");
    const f = new KeyboardEvent("keydown", { key: "f", ctrlKey: true, cancelable: true, bubbles: true });
    act(() => void window.dispatchEvent(f));
    expect(f.defaultPrevented).toBe(false);
    const term = document.createElement("div");
    term.className = "xterm";
    const inner = document.createElement("textarea");
    term.appendChild(inner);
    document.body.appendChild(term);
    const k = new KeyboardEvent("keydown", { key: "k", ctrlKey: true, cancelable: true, bubbles: true });
    act(() => void inner.dispatchEvent(k));
    expect(k.defaultPrevented).toBe(false);
    term.remove();
  });
});
