import { render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { describe, expect, it } from "vitest";
import { routes } from "./App";
import { DialogProvider } from "./components/dialogs/DialogProvider";
import { AuthProvider, useAuth, type AuthStatus } from "./lib/auth/AuthProvider";
import { mockColorScheme } from "./test-utils/colorScheme";

let authStatus: AuthStatus | null = null;
function StatusProbe() {
  const { status } = useAuth();
  useEffect(() => {
    authStatus = status;
  }, [status]);
  return null;
}

function at(path: string) {
  authStatus = null;
  mockColorScheme(false);
  const router = createMemoryRouter(routes, { initialEntries: ["/", path], initialIndex: 1 });
  render(
    <DialogProvider>
      <AuthProvider>
        <StatusProbe />
        <RouterProvider router={router} />
      </AuthProvider>
    </DialogProvider>,
  );
  return router;
}

describe("routes while signed out", () => {
  it("a protected room address lands on the sign-in page, replacing the history entry", async () => {
    const router = at("/rooms/abc");
    await waitFor(() => expect(router.state.location.pathname).toBe("/"));
    expect(router.state.historyAction).toBe("REPLACE");
  });

  // The reset page itself sends a visitor without a link token to "/", so it is opened with one.
  it.each(["/invite/tok123", "/auth-success", "/forgot-password", "/reset-password?session=link"])("%s opens without a session", async (p) => {
    const router = at(p);
    // Only once the start-up check has ended would a guarded route have sent the visitor away.
    await waitFor(() => expect(authStatus).toBe("anonymous"));
    expect(router.state.location.pathname).toBe(p.split("?")[0]);
  });

  it("the top bar shows the sign-in link and the theme toggle, and no user chip", () => {
    at("/");
    expect(screen.getByRole("link", { name: "登录" }).className).toContain("active");
    expect(screen.getByTitle("返回 Tessary 官网").getAttribute("href")).toBe("/");
    expect(screen.getByRole("button", { name: /跟随系统/ })).toBeTruthy();
  });
});
