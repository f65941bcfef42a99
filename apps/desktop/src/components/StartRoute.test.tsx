import { act, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { LAST_ACCOUNT_KEY } from "../lib/auth/lastAccount";
import { setPendingInvite } from "../lib/auth/pendingInvite";
import { fakeAuth, renderAt, setAuth, testUser } from "../pages/authPages.testkit";
import { StartRoute } from "./StartRoute";

vi.mock("../lib/auth/AuthProvider", async () => ({ useAuth: (await import("../pages/authPages.testkit")).useFakeAuth }));

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

const start = () => renderAt(<StartRoute signIn={<h1>sign-in page</h1>} />, "/");

describe("StartRoute", () => {
  it("sends a signed-in user on to the rooms, replacing", () => {
    setAuth(fakeAuth("authenticated"));
    const { router } = start();
    expect(router.state.location.pathname).toBe("/rooms");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it.each([
    ["inv-7", "/invite/inv-7"],
    ["a/b?c", "/invite/a%2Fb%3Fc"],
  ])("sends a signed-in user to the pending invitation %j instead, and takes it", (token, path) => {
    setPendingInvite(token);
    setAuth(fakeAuth("authenticated"));
    const { router } = start();
    expect(router.state.location.pathname).toBe(path);
    expect(sessionStorage.getItem("tessary.pending_invite")).toBeNull();
  });

  it.each([
    ["anonymous", false, "sign-in"],
    ["loading", false, "sign-in"],
    // A known account on its way in: the sign-in page would flash and cost a fetch for nothing.
    ["loading", true, "wait"],
  ] as const)("while %s (a known account: %s) shows the %s page", (status, known, shown) => {
    if (known) localStorage.setItem(LAST_ACCOUNT_KEY, JSON.stringify(testUser));
    setAuth(fakeAuth(status));
    const { router } = start();
    expect(router.state.location.pathname).toBe("/");
    expect(screen.queryByText("sign-in page") !== null).toBe(shown === "sign-in");
    expect(screen.queryByText("加载中…") !== null).toBe(shown === "wait");
  });

  it("takes a sign-in made on the page to the rooms", () => {
    setAuth(fakeAuth("anonymous"));
    const { router } = start();
    expect(screen.getByText("sign-in page")).toBeTruthy();
    act(() => void setAuth(fakeAuth("authenticated")));
    expect(router.state.location.pathname).toBe("/rooms");
  });
});
