import { render, screen } from "@testing-library/react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it, vi } from "vitest";
import type { AuthStatus } from "../lib/auth/AuthProvider";
import { OFFLINE_NOTE_TEXT, OFFLINE_WAIT_TEXT, RequireAuth } from "./RequireAuth";

const auth = vi.hoisted(() => ({ status: "loading" as AuthStatus, offline: false }));
vi.mock("../lib/auth/AuthProvider", () => ({ useAuth: () => ({ status: auth.status, offline: auth.offline, user: null }) }));

function renderAt(status: AuthStatus, offline = false) {
  auth.status = status;
  auth.offline = offline;
  const router = createMemoryRouter(
    [
      { path: "/", element: <div>sign-in</div> },
      { path: "/settings", element: <RequireAuth><div>secret screen</div></RequireAuth> },
    ],
    { initialEntries: ["/settings"] },
  );
  render(<RouterProvider router={router} />);
  return router;
}

describe("RequireAuth", () => {
  it("waits while the stored session is checked", () => {
    renderAt("loading");
    expect(screen.getByText("校验登录态…")).toBeTruthy();
    expect(screen.queryByText("secret screen")).toBeNull();
  });

  it("shows the screen unchanged when signed in", () => {
    renderAt("authenticated");
    expect(screen.getByText("secret screen")).toBeTruthy();
  });

  it("says so when the service cannot be reached, waiting or working as the last known account", () => {
    renderAt("loading", true);
    expect(screen.getByText(OFFLINE_WAIT_TEXT)).toBeTruthy();
    expect(screen.queryByText("secret screen")).toBeNull();
    renderAt("authenticated", true);
    expect(screen.getByRole("status").textContent).toBe(OFFLINE_NOTE_TEXT);
    expect(screen.getByText("secret screen")).toBeTruthy();
  });

  it("sends a signed-out visitor to / without keeping the protected entry", () => {
    const router = renderAt("anonymous");
    expect(screen.getByText("sign-in")).toBeTruthy();
    expect(router.state.historyAction).toBe("REPLACE");
  });
});
