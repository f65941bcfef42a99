import { act, fireEvent, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthApiError } from "../lib/auth/authApi";
import { setPendingInvite } from "../lib/auth/pendingInvite";
import { forgetLinkRuns } from "../lib/auth/linkSignIn";
import { fail, fakeAuth, getAuth, renderAt, setAuth, testUser } from "./authPages.testkit";
import { AUTH_SUCCESS_DELAY_MS, AuthSuccessPage } from "./AuthSuccessPage";
import { ChangePasswordPage } from "./ChangePasswordPage";
import { ForgotPasswordPage } from "./ForgotPasswordPage";
import { RESET_DONE_DELAY_MS, ResetPasswordPage } from "./ResetPasswordPage";

vi.mock("../lib/auth/AuthProvider", async () => ({ useAuth: (await import("./authPages.testkit")).useFakeAuth }));
const api = vi.hoisted(() => ({
  setPassword: vi.fn(),
  requestPasswordReset: vi.fn(),
  exchangeLink: vi.fn(),
  fetchMe: vi.fn(),
  logout: vi.fn(),
  listMyPubkeys: vi.fn(),
  revokeMyPubkey: vi.fn(),
}));
vi.mock("../lib/auth/authApi", async (orig) => ({ ...(await orig<object>()), ...api }));

beforeEach(() => {
  setAuth(fakeAuth("anonymous"));
  sessionStorage.clear();
  api.setPassword.mockReset().mockResolvedValue(undefined);
  api.requestPasswordReset.mockReset().mockResolvedValue({ ok: true });
  api.exchangeLink.mockReset().mockResolvedValue({ session: "fresh-1", user: testUser, kind: "signin" });
  api.fetchMe.mockReset().mockRejectedValue(new AuthApiError(401, "登录已失效，请重新登录"));
  api.logout.mockReset().mockResolvedValue({ ok: true });
  api.listMyPubkeys.mockReset().mockResolvedValue([]);
  api.revokeMyPubkey.mockReset().mockResolvedValue({ ok: true });
  forgetLinkRuns();
});

const bob = { ...testUser, id: "usr_2", email: "bob@example.org" };
afterEach(() => vi.useRealTimers());

const where = () => screen.queryByTestId("where")?.textContent;
const flush = () => act(async () => {});

describe("AuthSuccessPage", () => {
  it("without a session parameter shows the failure view with a way back", async () => {
    const user = userEvent.setup();
    const { router } = renderAt(<AuthSuccessPage />, "/auth-success");
    expect(screen.getByRole("heading", { name: "登录失败" })).toBeTruthy();
    expect(screen.getByText("缺少 session 参数")).toBeTruthy();
    expect(getAuth().signInWithSession).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "返回登录" }));
    expect(router.state.location.pathname).toBe("/");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("exchanges the link's token for a session and leaves for the pending invitation after 400 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    setPendingInvite("inv-9");
    const { router } = renderAt(<AuthSuccessPage />, "/auth-success?session=abc%2B1");
    expect(screen.getByRole("heading", { name: "正在进入 Tessary …" })).toBeTruthy();
    expect(screen.getByText("校验 session，马上就好。")).toBeTruthy();
    await flush();
    expect(api.exchangeLink).toHaveBeenCalledTimes(1);
    expect(api.exchangeLink).toHaveBeenCalledWith("abc+1");
    expect(getAuth().signInWithSession).toHaveBeenCalledWith("fresh-1");
    await act(() => vi.advanceTimersByTimeAsync(AUTH_SUCCESS_DELAY_MS - 1));
    expect(where()).toBeUndefined();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(router.state.location.pathname).toBe("/invite/inv-9");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("a used link shows the error's full message", async () => {
    api.exchangeLink.mockImplementation(fail(new AuthApiError(410, "该链接已使用过，请重新申请")));
    renderAt(<AuthSuccessPage />, "/auth-success?session=old");
    expect(await screen.findByText("auth api 410: 该链接已使用过，请重新申请")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "登录失败" })).toBeTruthy();
    expect(getAuth().signInWithSession).not.toHaveBeenCalled();
  });

  it.each([
    ["signed out", "anonymous"],
    ["signed in", "authenticated"],
  ] as const)("a token that is no link is refused, never used as a session (%s)", async (_what, status) => {
    // A crafted link could carry someone else's live session token.
    setAuth(fakeAuth(status));
    api.exchangeLink.mockImplementation(fail(new AuthApiError(404, "链接无效，请重新申请")));
    api.fetchMe.mockResolvedValue({ user: bob });
    renderAt(<AuthSuccessPage />, "/auth-success?session=attackers-session");
    expect(await screen.findByText("auth api 404: 链接无效，请重新申请")).toBeTruthy();
    expect(api.fetchMe).not.toHaveBeenCalled();
    expect(getAuth().signInWithSession).not.toHaveBeenCalled();
  });

  it.each([
    ["switches when confirmed", true],
    ["keeps the current account when declined", false],
  ])("with another account signed in, asks naming both and %s", async (_what, accept) => {
    setAuth(fakeAuth("authenticated"));
    api.exchangeLink.mockResolvedValue({ session: "bob-session", user: bob, kind: "signin" });
    const user = userEvent.setup();
    const { router } = renderAt(<AuthSuccessPage />, "/auth-success?session=lnk");
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("当前已登录 ann@example.org。");
    expect(dialog.textContent).toContain("这个链接将登录 bob@example.org。");
    await user.click(screen.getByRole("button", { name: accept ? "切换账号" : "保持当前账号" }));
    await flush();
    if (accept) {
      expect(getAuth().signInWithSession).toHaveBeenCalledWith("bob-session");
      expect(api.logout).not.toHaveBeenCalled();
    } else {
      expect(getAuth().signInWithSession).not.toHaveBeenCalled();
      expect(api.logout).toHaveBeenCalledWith("bob-session");
      expect(router.state.location.pathname).toBe("/rooms");
    }
  });

  it("waits for the start-up check before using the link", async () => {
    setAuth(fakeAuth("loading"));
    renderAt(<AuthSuccessPage />, "/auth-success?session=lnk");
    await flush();
    expect(api.exchangeLink).not.toHaveBeenCalled();
    api.exchangeLink.mockResolvedValue({ session: "bob-session", user: bob, kind: "signin" });
    act(() => void setAuth(fakeAuth("authenticated")));
    expect(await screen.findByRole("dialog")).toBeTruthy();
  });

  it("with the same account signed in, switches to the link's session without asking", async () => {
    setAuth(fakeAuth("authenticated"));
    renderAt(<AuthSuccessPage />, "/auth-success?session=lnk");
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(getAuth().signInWithSession).toHaveBeenCalledWith("fresh-1");
  });
});

describe("ForgotPasswordPage", () => {
  it("asks for a reset e-mail with the trimmed address", async () => {
    const user = userEvent.setup();
    renderAt(<ForgotPasswordPage />, "/forgot-password");
    expect(screen.getByText('输入你的注册邮箱，我们会发一封含"重置密码"链接的邮件。 点击链接后直接进入设置新密码页面。')).toBeTruthy();
    await user.type(screen.getByLabelText("邮箱"), " d@example.org");
    await user.click(screen.getByRole("button", { name: "发送重置邮件" }));
    expect(api.requestPasswordReset).toHaveBeenCalledWith("d@example.org");
    expect((await screen.findByRole("status")).textContent).toBe(
      "📧 已发送重置链接到 d@example.org。 10 分钟内点击邮件里的链接，进入设置新密码页面。",
    );
    expect(screen.getByRole("link", { name: "返回登录" }).getAttribute("href")).toBe("/");
  });
});

async function typeNew(first: string, second: string) {
  const user = userEvent.setup({ delay: null });
  await user.type(screen.getByLabelText("新密码"), first);
  await user.type(screen.getByLabelText("再输一次"), second);
  return user;
}

describe("ResetPasswordPage", () => {
  it.each(["anonymous", "loading"] as const)("without a link token while %s goes straight to /", (status) => {
    setAuth(fakeAuth(status));
    const { router } = renderAt(<ResetPasswordPage />, "/reset-password");
    expect(router.state.location.pathname).toBe("/");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("signs in with the link, saves without the old password, and enters the rooms 1200 ms later", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    api.exchangeLink.mockResolvedValue({ session: "s-rt", user: testUser, kind: "reset" });
    const state = setAuth(fakeAuth("anonymous"));
    let verified!: () => void;
    state.signInWithSession = vi.fn(
      (token: string) =>
        new Promise<void>((resolve) => {
          verified = () => {
            setAuth({ ...fakeAuth("authenticated"), session: token });
            resolve();
          };
        }),
    );
    const { router } = renderAt(<ResetPasswordPage />, "/reset-password?session=rt");
    expect(screen.getByRole("heading", { name: "正在校验重置链接…" })).toBeTruthy();
    await flush();
    await act(async () => verified());
    expect(state.signInWithSession).toHaveBeenCalledWith("s-rt");
    expect(screen.getByRole("heading", { name: "设置新密码" })).toBeTruthy();
    expect(screen.queryByLabelText("当前密码")).toBeNull();
    fireEvent.change(screen.getByLabelText("新密码"), { target: { value: "newpass12" } });
    fireEvent.change(screen.getByLabelText("再输一次"), { target: { value: "newpass1" } });
    expect(screen.getByRole("button", { name: "保存新密码" })).toHaveProperty("disabled", true);
    fireEvent.change(screen.getByLabelText("再输一次"), { target: { value: "newpass12" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "保存新密码" })));
    expect(api.setPassword).toHaveBeenCalledWith("s-rt", "newpass12", undefined);
    expect(screen.getByRole("heading", { name: "密码已重置 ✓" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(RESET_DONE_DELAY_MS - 1));
    expect(where()).toBeUndefined();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(router.state.location.pathname).toBe("/rooms");
  });

  it("a refused link while signed out offers a new reset e-mail", async () => {
    api.exchangeLink.mockImplementation(fail(new AuthApiError(410, "该链接已使用过，请重新申请")));
    const user = userEvent.setup();
    const { router } = renderAt(<ResetPasswordPage />, "/reset-password?session=used");
    expect(await screen.findByRole("heading", { name: "无法重置" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("auth api 410: 该链接已使用过，请重新申请");
    await user.click(screen.getByRole("button", { name: "重新申请重置邮件" }));
    expect(router.state.location.pathname).toBe("/forgot-password");
  });

  it("a refused link while another account is signed in keeps the form; saving changes that account", async () => {
    setAuth(fakeAuth("authenticated"));
    api.exchangeLink.mockImplementation(fail(new AuthApiError(410, "链接已过期，请重新申请")));
    renderAt(<ResetPasswordPage />, "/reset-password?session=used");
    expect(await screen.findByText("auth api 410: 链接已过期，请重新申请")).toBeTruthy();
    // Not a reset session: the account's password is proved first.
    fireEvent.change(screen.getByLabelText("当前密码"), { target: { value: "oldpass12" } });
    const user = await typeNew("newpass12", "newpass12");
    await user.click(screen.getByRole("button", { name: "保存新密码" }));
    expect(api.setPassword).toHaveBeenCalledWith("tok-1", "newpass12", "oldpass12");
  });

  it.each([
    ["a reset link asks about each device key in force and revokes those not kept", "reset", [["s-rt", "BBBB"]]],
    ["a sign-in link asks nothing about keys", "signin", []],
  ])("%s", async (_what, kind, revoked) => {
    const key = (pubkey_b64: string, device_label: string | null, revoked_at: number | null) => ({ id: 1, pubkey_b64, device_label, created_at: 0, revoked_at });
    api.exchangeLink.mockResolvedValue({ session: "s-rt", user: testUser, kind });
    api.listMyPubkeys.mockResolvedValue([key("AAAA", "书房的 Mac", null), key("BBBB", null, null), key("CCCC", "旧电脑", 5)]);
    const state = setAuth(fakeAuth("anonymous"));
    state.signInWithSession = vi.fn(async (token: string) => void setAuth({ ...fakeAuth("authenticated"), session: token }));
    const user = userEvent.setup();
    renderAt(<ResetPasswordPage />, "/reset-password?session=rt");
    expect(await screen.findByRole("heading", { name: "设置新密码" })).toBeTruthy();
    if (kind === "reset") {
      await screen.findByText(/书房的 Mac/);
      await user.click(screen.getByRole("button", { name: "保留" }));
      await screen.findByText(/未命名设备（BBBB/);
      await user.click(screen.getByRole("button", { name: "撤销" }));
    }
    await flush();
    // A key revoked before is not asked about.
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(api.revokeMyPubkey.mock.calls).toEqual(revoked);
  });

  it("a reset link for another account than the signed-in one asks first; declined, the rooms open", async () => {
    setAuth(fakeAuth("authenticated"));
    api.exchangeLink.mockResolvedValue({ session: "bob-reset", user: bob, kind: "reset" });
    const user = userEvent.setup();
    const { router } = renderAt(<ResetPasswordPage />, "/reset-password?session=lnk");
    expect((await screen.findByRole("dialog")).textContent).toContain("bob@example.org");
    await user.click(screen.getByRole("button", { name: "保持当前账号" }));
    await flush();
    expect(api.logout).toHaveBeenCalledWith("bob-reset");
    expect(router.state.location.pathname).toBe("/rooms");
  });

  it("without a link token while signed in shows the form with the missing-link message", async () => {
    setAuth(fakeAuth("authenticated"));
    renderAt(<ResetPasswordPage />, "/reset-password");
    expect(screen.getByRole("heading", { name: "设置新密码" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("链接缺少 session 参数");
  });

  it("a refused save stays on the form with the service's text", async () => {
    setAuth(fakeAuth("authenticated"));
    api.setPassword.mockImplementation(fail(new AuthApiError(400, "密码需同时包含字母与数字")));
    renderAt(<ResetPasswordPage />, "/reset-password?session=tok-1");
    const user = await typeNew("abcdefgh", "abcdefgh");
    await user.click(screen.getByRole("button", { name: "保存新密码" }));
    expect((await screen.findByRole("alert")).textContent).toBe("密码需同时包含字母与数字");
    expect(screen.getByRole("button", { name: "保存新密码" })).toBeTruthy();
  });
});

describe("ChangePasswordPage", () => {
  it("waits while loading and sends a signed-out visitor to /", () => {
    setAuth(fakeAuth("loading"));
    const first = renderAt(<ChangePasswordPage />, "/change-password");
    expect(screen.getByText("校验登录态…")).toBeTruthy();
    first.unmount();
    setAuth(fakeAuth("anonymous"));
    const { router } = renderAt(<ChangePasswordPage />, "/change-password");
    expect(router.state.location.pathname).toBe("/");
    expect(router.state.historyAction).toBe("REPLACE");
  });

  it("changes the password and offers the way back to the rooms", async () => {
    setAuth(fakeAuth("authenticated"));
    const { router } = renderAt(<ChangePasswordPage />, "/change-password");
    expect(document.activeElement).toBe(screen.getByLabelText("新密码"));
    fireEvent.change(screen.getByLabelText("当前密码"), { target: { value: "oldpass12" } });
    const user = await typeNew("abcdefg1", "abcdefg2");
    expect(screen.getByRole("button", { name: "保存" })).toHaveProperty("disabled", true);
    await user.clear(screen.getByLabelText("再输一次"));
    await user.type(screen.getByLabelText("再输一次"), "abcdefg1");
    await user.click(screen.getByRole("button", { name: "保存" }));
    expect(api.setPassword).toHaveBeenCalledWith("tok-1", "abcdefg1", "oldpass12");
    expect((await screen.findByRole("status")).textContent).toBe("✓ 密码已更新。下次登录可用邮箱+新密码进入。");
    await user.click(screen.getByRole("button", { name: "返回 Rooms" }));
    expect(router.state.location.pathname).toBe("/rooms");
  });

  it("a refused change keeps the form with the service's text; cancel goes back", async () => {
    setAuth(fakeAuth("authenticated"));
    api.setPassword.mockImplementation(fail(new AuthApiError(400, "太短")));
    const { router } = renderAt(<ChangePasswordPage />, "/change-password");
    const user = await typeNew("abcdefg1", "abcdefg1");
    await user.click(screen.getByRole("button", { name: "保存" }));
    expect((await screen.findByRole("alert")).textContent).toBe("太短");
    await user.click(screen.getByRole("button", { name: "取消" }));
    expect(router.state.location.pathname).toBe("/start");
  });
});
