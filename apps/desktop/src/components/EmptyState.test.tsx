import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createMemoryRouter, RouterProvider } from "react-router";
import { getStorage } from "../lib/storage";
import { DialogProvider } from "./dialogs/DialogProvider";
import { EmptyState } from "./EmptyState";

type BridgeWindow = { __TESSARY__?: unknown };

function renderEmpty() {
  const router = createMemoryRouter(
    [
      { path: "/rooms", element: <EmptyState /> },
      { path: "/rooms/:roomId", element: <p>room page</p> },
    ],
    { initialEntries: ["/rooms"] },
  );
  const { container } = render(
    <DialogProvider>
      <RouterProvider router={router} />
    </DialogProvider>,
  );
  return { router, container };
}

afterEach(() => {
  delete (globalThis as BridgeWindow).__TESSARY__;
});

describe("EmptyState", () => {
  it("in a browser, points at the address bar", () => {
    const { container } = renderEmpty();
    expect(container.querySelector("p")!.textContent).toBe("左侧列表点一个，或输入 URL #/rooms/<name> 创建新 Room。");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("in the desktop app, which has no address bar, offers a button that creates and opens a room", async () => {
    (globalThis as BridgeWindow).__TESSARY__ = { core: { invoke: () => Promise.resolve(null) } };
    const { router, container } = renderEmpty();
    expect(container.textContent).not.toContain("URL");
    await userEvent.click(screen.getByRole("button", { name: "新建会话" }));
    const box = await screen.findByRole("dialog");
    await userEvent.type(within(box).getByRole("textbox"), "Desk Room");
    await userEvent.click(within(box).getByRole("button", { name: "创建" }));
    await waitFor(() => expect(router.state.location.pathname).toBe("/rooms/desk-room"));
    expect(await (await getStorage()).getRoom("desk-room")).toMatchObject({ name: "Desk Room" });
  });
});
