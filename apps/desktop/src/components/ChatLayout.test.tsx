import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, Link, RouterProvider } from "react-router";
import { ChatLayout } from "./ChatLayout";

vi.mock("./RoomList", () => ({
  RoomList: () => (
    <aside className="room-list">
      <Link to="/rooms/b">room b</Link>
    </aside>
  ),
}));
vi.mock("./search/MessageSearch", () => ({ MessageSearch: () => null }));

function renderLayout() {
  const router = createMemoryRouter(
    [{ path: "/rooms", element: <ChatLayout />, children: [{ path: ":roomId", element: <p>room page</p> }] }],
    { initialEntries: ["/rooms/a"] },
  );
  const { container } = render(<RouterProvider router={router} />);
  const toggle = () => screen.getByRole("button", { name: "☰ 会话列表" });
  const isOpen = () => container.querySelector(".chat-layout")!.classList.contains("room-list-open");
  return { router, container, toggle, isOpen };
}

describe("ChatLayout room list overlay for narrow windows", () => {
  const closers: Array<[string, (v: ReturnType<typeof renderLayout>) => Promise<unknown>]> = [
    ["the button again", async ({ toggle }) => userEvent.click(toggle())],
    ["Escape", async () => userEvent.keyboard("{Escape}")],
    ["the backdrop", async ({ container }) => userEvent.click(container.querySelector(".room-list-backdrop")!)],
    ["opening a room from the list", async () => userEvent.click(screen.getByRole("link", { name: "room b" }))],
  ];

  it.each(closers)("the button opens the list over the room; %s closes it", async (_, close) => {
    const view = renderLayout();
    expect(view.isOpen()).toBe(false);
    expect(view.container.querySelector(".room-list-backdrop")).toBeNull();
    await userEvent.click(view.toggle());
    expect(view.isOpen()).toBe(true);
    expect(view.toggle().getAttribute("aria-expanded")).toBe("true");
    await close(view);
    expect(view.isOpen()).toBe(false);
    expect(view.toggle().getAttribute("aria-expanded")).toBe("false");
    expect(screen.getByText("room page")).toBeTruthy();
  });

  it("a room opened elsewhere while the list is shown closes it too", async () => {
    const view = renderLayout();
    await userEvent.click(view.toggle());
    await act(() => view.router.navigate("/rooms/c"));
    expect(view.isOpen()).toBe(false);
  });
});
