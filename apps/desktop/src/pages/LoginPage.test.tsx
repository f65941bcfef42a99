import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthApiError, AuthNetworkError } from "../lib/auth/authApi";
import { fail, fakeAuth, getAuth, renderAt, setAuth } from "./authPages.testkit";
import { LoginPage } from "./LoginPage";

vi.mock("../lib/auth/AuthProvider", async () => ({ useAuth: (await import("./authPages.testkit")).useFakeAuth }));
const remembered = vi.hoisted(() => ({ password: "", saved: [] as unknown[][] }));
vi.mock("../lib/auth/rememberedLogin", () => ({
  readRememberedEmail: () => localStorage.getItem("tessary.login.email") ?? "",
  readRememberedPassword: async () => remembered.password,
  saveRememberedLogin: async (...args: unknown[]) => {
    remembered.saved.push(args);
  },
}));
const api = vi.hoisted(() => ({ requestMagicLink: vi.fn() }));
vi.mock("../lib/auth/authApi", async (orig) => ({ ...(await orig<object>()), requestMagicLink: api.requestMagicLink }));

beforeEach(() => {
  setAuth(fakeAuth("anonymous"));
  remembered.password = "";
  remembered.saved = [];
  localStorage.clear();
  sessionStorage.clear();
  api.requestMagicLink.mockReset();
});
afterEach(() => vi.useRealTimers());

const emailField = () => screen.getByLabelText("邮箱") as HTMLInputElement;
const passwordField = () => screen.getByLabelText(/^密码/) as HTMLInputElement;
const box = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;

describe("password tab", () => {
  it("starts from the remembered details, focused on the address", async () => {
    localStorage.setItem("tessary.login.email", "ann@example.org");
    remembered.password = "secret123";
    renderAt(<LoginPage />, "/");
    expect(emailField().value).toBe("ann@example.org");
    expect(document.activeElement).toBe(emailField());
    await waitFor(() => expect(passwordField().value).toBe("secret123"));
    expect(box("记住账号").checked).toBe(true);
    expect(box("记住密码").checked).toBe(true);
  });

  it("couples the remember boxes", async () => {
    const user = userEvent.setup();
    renderAt(<LoginPage />, "/");
    expect([box("记住账号").checked, box("记住密码").checked]).toEqual([false, false]);
    await user.click(box("记住密码"));
    expect([box("记住账号").checked, box("记住密码").checked]).toEqual([true, true]);
    await user.click(box("记住账号"));
    expect([box("记住账号").checked, box("记住密码").checked]).toEqual([false, false]);
    await user.click(box("记住账号"));
    expect([box("记住账号").checked, box("记住密码").checked]).toEqual([true, false]);
  });

  it("sends the trimmed address and the password as typed, then remembers them", async () => {
    const user = userEvent.setup();
    renderAt(<LoginPage />, "/");
    const submit = screen.getByRole("button", { name: "登录" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    await user.type(emailField(), "  ann@example.org ");
    await user.type(passwordField(), " pass word1 ");
    await user.click(box("记住密码"));
    await user.click(submit);
    expect(getAuth().signInWithPassword).toHaveBeenCalledWith("ann@example.org", " pass word1 ");
    await waitFor(() => expect(remembered.saved).toEqual([["ann@example.org", " pass word1 ", true, true]]));
  });

  it("shows busy texts and disables the form while signing in", async () => {
    let finish!: () => void;
    getAuth().signUpWithPassword = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const user = userEvent.setup();
    renderAt(<LoginPage />, "/");
    await user.click(screen.getByRole("button", { name: "还没账号？立刻注册 →" }));
    expect(screen.getByText("（≥ 8 字符，含字母+数字）")).toBeTruthy();
    expect(passwordField().autocomplete).toBe("new-password");
    expect(screen.queryByRole("button", { name: "忘记密码？" })).toBeNull();
    await user.type(emailField(), "b@example.org");
    await user.type(passwordField(), "abcdefg1");
    await user.click(screen.getByRole("button", { name: "注册" }));
    expect(screen.getByRole("button", { name: "注册中…" })).toHaveProperty("disabled", true);
    expect(emailField().disabled).toBe(true);
    expect(box("记住账号").disabled).toBe(true);
    await act(async () => finish());
    expect(screen.getByRole("button", { name: "注册" })).toBeTruthy();
  });

  it.each([
    [new AuthApiError(401, "邮箱或密码错误"), "邮箱或密码错误"],
    [new AuthNetworkError("http://127.0.0.1:8787/auth/password/login", new TypeError("Failed to fetch")), "无法连接认证服务: http://127.0.0.1:8787/auth/password/login (Failed to fetch)"],
    ["not an error", "未知错误"],
  ])("a failed sign-in shows %s as %j and remembers nothing", async (err, text) => {
    getAuth().signInWithPassword = vi.fn(fail(err));
    const user = userEvent.setup();
    renderAt(<LoginPage />, "/");
    await user.type(emailField(), "a@example.org");
    await user.type(passwordField(), "abcdefg1");
    await user.click(box("记住密码"));
    await user.click(screen.getByRole("button", { name: "登录" }));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(remembered.saved).toEqual([]);
    // switching the mode clears the error but keeps the typed values
    await user.click(screen.getByRole("button", { name: "还没账号？立刻注册 →" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(emailField().value).toBe("a@example.org");
  });

  it("the forgot link leads to /forgot-password", async () => {
    const user = userEvent.setup();
    const { router } = renderAt(<LoginPage />, "/");
    await user.click(screen.getByRole("button", { name: "忘记密码？" }));
    expect(router.state.location.pathname).toBe("/forgot-password");
  });
});

describe("e-mailed-link tab", () => {
  it("sends the trimmed address once and stays sent", async () => {
    let finish!: (v: unknown) => void;
    api.requestMagicLink.mockImplementation(() => new Promise((r) => (finish = r)));
    localStorage.setItem("tessary.login.email", "remembered@example.org");
    const user = userEvent.setup();
    renderAt(<LoginPage />, "/");
    await user.click(screen.getByRole("tab", { name: "Magic link" }));
    expect(emailField().value).toBe("");
    await user.type(emailField(), " c@example.org ");
    fireEvent.submit(emailField().form!);
    expect(screen.getByRole("button", { name: "发送中…" })).toHaveProperty("disabled", true);
    await act(async () => finish({ ok: true, expires_in: 600 }));
    expect(api.requestMagicLink).toHaveBeenCalledWith("c@example.org");
    expect(screen.getByRole("status").textContent).toBe("📧 已发送链接到 c@example.org，请查收邮件并在 10 分钟内点击。");
    expect(screen.getByRole("button", { name: "已发送" })).toHaveProperty("disabled", true);
    expect(emailField().disabled).toBe(true);
    // leaving and reopening the tab starts afresh
    await user.click(screen.getByRole("tab", { name: "密码登录" }));
    await user.click(screen.getByRole("tab", { name: "Magic link" }));
    expect(screen.getByRole("button", { name: "发送登录链接" })).toBeTruthy();
  });

  it("shows a failure and allows another try", async () => {
    api.requestMagicLink.mockImplementation(fail(new AuthApiError(429, "请求太频繁")));
    const user = userEvent.setup();
    renderAt(<LoginPage />, "/");
    await user.click(screen.getByRole("tab", { name: "Magic link" }));
    await user.type(emailField(), "c@example.org");
    await user.click(screen.getByRole("button", { name: "发送登录链接" }));
    expect((await screen.findByRole("alert")).textContent).toBe("发送失败：请求太频繁");
    expect(screen.getByRole("button", { name: "发送登录链接" })).toHaveProperty("disabled", false);
  });
});
