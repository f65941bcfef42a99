import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { InviteApiError } from "../lib/auth/inviteApi";
import { fail, fakeAuth, renderAt, setAuth } from "./authPages.testkit";
import { InvitePage } from "./InvitePage";

vi.mock("../lib/auth/AuthProvider", async () => ({ useAuth: (await import("./authPages.testkit")).useFakeAuth }));
const api = vi.hoisted(() => ({ previewInvite: vi.fn(), redeemInvite: vi.fn() }));
vi.mock("../lib/auth/inviteApi", async (orig) => ({ ...(await orig<object>()), ...api }));

const HOUR = 3_600_000;
const valid = (over: object = {}) => ({
  valid: true,
  kind: "room",
  room_id: "dev-room",
  room_name: "开发组",
  issuer_name: "Ann",
  expires_at: Date.now() + 3 * 24 * HOUR,
  remaining_uses: 4,
  ...over,
});

beforeEach(() => {
  setAuth(fakeAuth("anonymous"));
  sessionStorage.clear();
  api.previewInvite.mockReset();
  api.redeemInvite.mockReset();
});

async function open(token = "tok-1") {
  const view = renderAt(<InvitePage />, `/invite/${token}`, "/invite/:token");
  await act(async () => {});
  return view;
}

const card = () => document.querySelector(".invite-card")!.textContent;

describe("InvitePage views", () => {
  it("waits for the session check, then the preview", async () => {
    setAuth(fakeAuth("loading"));
    let answer!: (v: unknown) => void;
    api.previewInvite.mockImplementation(() => new Promise((r) => (answer = r)));
    await open("a%2Fb");
    expect(api.previewInvite).toHaveBeenCalledWith("a/b");
    expect(card()).toBe("正在确认登录状态…");
    act(() => void setAuth(fakeAuth("anonymous")));
    expect(card()).toBe("正在校验邀请…");
    await act(async () => answer(valid()));
    expect(screen.getByRole("heading").textContent).toBe("Ann 邀请你加入 #开发组");
  });

  it.each([
    ["not_found", "邀请链接不存在或已被删除。"],
    ["expired", "邀请已过期。"],
    ["revoked", "邀请人已撤回此链接。"],
    ["exhausted", "邀请已用完名额。"],
    ["issuer_gone", "邀请人账号已不存在。"],
    ["toString", "toString"],
    ["something new", "something new"],
  ])("an invalid preview with reason %j reads %j", async (reason, text) => {
    api.previewInvite.mockResolvedValue({ valid: false, reason });
    await open();
    expect(screen.getByRole("heading", { name: "邀请不可用" })).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([
    [new InviteApiError(404, "邀请不存在"), "邀请不存在"],
    [new InviteApiError(500, ""), ""],
    [new TypeError("Failed to fetch"), "Failed to fetch"],
  ])("a failed preview shows the failure's text (%s)", async (err, text) => {
    api.previewInvite.mockImplementation(fail(err));
    await open();
    expect(card()).toBe(`邀请不可用${text}回首页`);
  });

  it.each([
    [{}, "Ann 邀请你加入 #开发组", "剩余 4 个名额＿3 天后过期"],
    [{ room_name: null, issuer_name: "", remaining_uses: -1, expires_at: Date.now() + 11 * HOUR }, "(匿名) 邀请你加入 #dev-room", "无限名额＿11 小时后过期"],
    [{ kind: "use", room_id: null, room_name: null, expires_at: Date.now() + 13 * HOUR }, "Ann 邀请你使用 Tessary", "剩余 4 个名额＿1 天后过期"],
  ])("a valid preview %j reads %j / %j", async (over, title, line) => {
    api.previewInvite.mockResolvedValue(valid(over));
    await open();
    expect(screen.getByRole("heading").textContent).toBe(title);
    expect(screen.getByText(line)).toBeTruthy();
  });
});

describe("accepting", () => {
  it("signed out: keeps the token for after the sign-in and goes to /", async () => {
    api.previewInvite.mockResolvedValue(valid());
    const user = userEvent.setup();
    const { router } = await open("inv-3");
    expect(screen.getByText("未登录? 注册或登录后会自动接受此邀请")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "登录后接受" }));
    expect(sessionStorage.getItem("tessary.pending_invite")).toBe("inv-3");
    expect(router.state.location.pathname).toBe("/");
    expect(api.redeemInvite).not.toHaveBeenCalled();
  });

  it.each([
    [{ kind: "room", room_id: "a b/c", joined: true }, "/rooms/a%20b%2Fc"],
    [{ kind: "use", room_id: null, joined: true }, "/rooms"],
    [{ kind: "room", room_id: null, joined: false }, "/rooms"],
  ])("signed in: redeems %j and lands on %s", async (result, path) => {
    setAuth(fakeAuth("authenticated"));
    api.previewInvite.mockResolvedValue(valid());
    let finish!: (v: unknown) => void;
    api.redeemInvite.mockImplementation(() => new Promise((r) => (finish = r)));
    const user = userEvent.setup();
    const { router } = await open("inv-4");
    expect(screen.queryByText("未登录? 注册或登录后会自动接受此邀请")).toBeNull();
    await user.click(screen.getByRole("button", { name: "接受邀请" }));
    expect(screen.getByRole("button", { name: "处理中…" })).toHaveProperty("disabled", true);
    expect(api.redeemInvite).toHaveBeenCalledWith("inv-4", "tok-1");
    await act(async () => finish(result));
    expect(router.state.location.pathname).toBe(path);
  });

  it("a failed redemption stays with the error line and the button enabled again", async () => {
    setAuth(fakeAuth("authenticated"));
    api.previewInvite.mockResolvedValue(valid());
    api.redeemInvite.mockImplementation(fail(new InviteApiError(410, "名额已满")));
    const user = userEvent.setup();
    await open();
    await user.click(screen.getByRole("button", { name: "接受邀请" }));
    expect(screen.getByText("出错：名额已满")).toBeTruthy();
    expect(screen.getByRole("button", { name: "接受邀请" })).toHaveProperty("disabled", false);
  });
});
