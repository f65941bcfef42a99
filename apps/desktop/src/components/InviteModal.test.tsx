import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DialogProvider } from "./dialogs/DialogProvider";
import { InviteButton } from "./InviteButton";
import { InviteModal } from "./InviteModal";
import { InviteApiError, type InviteSummary } from "../lib/auth/inviteApi";
import { fail, fakeAuth, setAuth } from "../pages/authPages.testkit";

vi.mock("../lib/auth/AuthProvider", async () => ({ useAuth: (await import("../pages/authPages.testkit")).useFakeAuth }));
const api = vi.hoisted(() => ({
  createInvite: vi.fn(),
  listInvites: vi.fn(),
  revokeInvite: vi.fn(),
  listRedemptions: vi.fn(),
  listRoomMembers: vi.fn(),
  removeRoomMember: vi.fn(),
}));
vi.mock("../lib/auth/inviteApi", async (orig) => ({ ...(await orig<object>()), ...api }));

const DAY = 86_400_000;
const summary = (over: Partial<InviteSummary>): InviteSummary => ({
  token: "t",
  url: "http://127.0.0.1:8787/app/#/invite/t",
  kind: "room",
  room_id: "dev",
  created_at: Date.now(),
  expires_at: Date.now() + 3 * DAY,
  max_uses: 5,
  used_count: 0,
  revoked: false,
  note: null,
  ...over,
});

const onClose = vi.fn();
beforeEach(() => {
  setAuth(fakeAuth("authenticated"));
  onClose.mockReset();
  for (const f of Object.values(api)) f.mockReset();
  api.listInvites.mockResolvedValue({ invites: [] });
  api.listRoomMembers.mockRejectedValue(new InviteApiError(403, "你不是这个 Room 的成员"));
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

async function open() {
  const user = userEvent.setup();
  render(
    <DialogProvider>
      <InviteModal roomId="dev" onClose={onClose} />
    </DialogProvider>,
  );
  await act(async () => {});
  return user;
}

describe("InviteModal form", () => {
  it("the default choices create a five-use, seven-day room invitation without a note", async () => {
    api.createInvite.mockResolvedValue({ token: "n", url: "http://x/app/#/invite/n", kind: "room", room_id: "dev", expires_at: Date.now() + 7 * DAY, max_uses: 5, note: null });
    const user = await open();
    expect(screen.getByText("邀请加入 #dev")).toBeTruthy();
    await user.type(screen.getByPlaceholderText("只你自己看得到，可以留空"), "   ");
    await user.click(screen.getByRole("button", { name: "生成邀请链接" }));
    expect(api.createInvite).toHaveBeenCalledWith({ kind: "room", room_id: "dev", ttl_seconds: 7 * 86400, max_uses: 5 }, "tok-1");
    expect(screen.getByText("链接已生成（5 个名额）")).toBeTruthy();
    expect(screen.getByDisplayValue("http://x/app/#/invite/n")).toHaveProperty("readOnly", true);
    expect(screen.getByText("把链接发给对方即可。7天后失效。")).toBeTruthy();
    expect(api.listInvites).toHaveBeenCalledTimes(2); // reloaded after creating
  });

  it("不限, 30 天 and a note; the form keeps its choices after 再生成一个", async () => {
    api.createInvite.mockResolvedValue({ token: "n", url: "u", kind: "room", room_id: "dev", expires_at: Date.now() + 30 * DAY, max_uses: -1, note: "x" });
    const user = await open();
    await user.click(screen.getByRole("button", { name: "不限" }));
    await user.click(screen.getByRole("button", { name: "30 天" }));
    await user.type(screen.getByPlaceholderText("只你自己看得到，可以留空"), "  给小王 ");
    await user.click(screen.getByRole("button", { name: "生成邀请链接" }));
    expect(api.createInvite).toHaveBeenCalledWith({ kind: "room", room_id: "dev", ttl_seconds: 30 * 86400, max_uses: -1, note: "给小王" }, "tok-1");
    expect(screen.getByText("链接已生成（不限名额）")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "再生成一个" }));
    expect(screen.getByRole("button", { name: "不限" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "30 天" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByPlaceholderText("只你自己看得到，可以留空")).toHaveProperty("value", "  给小王 ");
  });

  it("a failed creation shows the error stage; 重试 returns to the form", async () => {
    api.createInvite.mockImplementation(fail(new InviteApiError(403, "你不在这个 Room 里")));
    const user = await open();
    await user.click(screen.getByRole("button", { name: "生成邀请链接" }));
    expect(screen.getByText("出错：你不在这个 Room 里")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "重试" }));
    expect(screen.getByRole("button", { name: "生成邀请链接" })).toBeTruthy();
  });

  it("closes on the backdrop and on ×, not on clicks inside", async () => {
    const user = await open();
    await user.click(screen.getByText("邀请加入 #dev"));
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(document.querySelector(".invite-modal-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("InviteModal issuer list", () => {
  it.each([
    ["not a list", { invites: { token: "a" } }],
    ["absent", {}],
    ["no object", null],
  ])("a reply whose invites are %s is logged as a failed load, without a crash", async (_, reply) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const thrown: unknown[] = [];
    const onError = (e: ErrorEvent) => thrown.push(e.error);
    window.addEventListener("error", onError);
    try {
      api.listInvites.mockResolvedValue(reply as never);
      await open();
      await waitFor(() => expect(warn).toHaveBeenCalledWith("list invites failed", expect.any(Error)));
      expect(screen.queryByText(/我发出的邀请/)).toBeNull();
      expect(thrown).toEqual([]);
    } finally {
      window.removeEventListener("error", onError);
      warn.mockRestore();
    }
  });

  it("keeps only this room's room invitations and is absent when none are left", async () => {
    api.listInvites.mockResolvedValue({ invites: [summary({ room_id: "other" }), summary({ kind: "use", room_id: null })] });
    await open();
    expect(screen.queryByText(/我发出的邀请/)).toBeNull();
  });

  it("shows each row's usage, state and actions", async () => {
    api.listInvites.mockResolvedValue({
      invites: [
        summary({ token: "a", url: "url-a", used_count: 2, max_uses: -1, note: "组内" }),
        summary({ token: "b", url: "url-b", revoked: true, expires_at: Date.now() + 11 * 3_600_000 }),
        summary({ token: "c", room_id: "other" }),
      ],
    });
    const user = await open();
    await user.click(screen.getByText("我发出的邀请（2）"));
    const [a, b] = screen.getAllByRole("listitem");
    expect(within(a!).getByText("2/∞ 已用 · 3 天剩余 · 组内")).toBeTruthy();
    expect(within(a!).getByRole("button", { name: "查看谁加入 (2)" })).toBeTruthy();
    expect(within(a!).getByRole("button", { name: "撤销" })).toBeTruthy();
    expect(b!.className).toBe("revoked");
    expect(within(b!).getByText("0/5 已用 · 0 天剩余 · 已撤销")).toBeTruthy();
    expect(within(b!).queryByRole("button", { name: "撤销" })).toBeNull();
    expect(within(b!).queryByRole("button", { name: /查看谁加入/ })).toBeNull();
  });

  it("who joined: loading, names with the fallbacks, then closed again", async () => {
    api.listInvites.mockResolvedValue({ invites: [summary({ used_count: 3 })] });
    let answer!: (v: unknown) => void;
    api.listRedemptions.mockImplementation(() => new Promise((r) => (answer = r)));
    const user = await open();
    await user.click(screen.getByText("我发出的邀请（1）"));
    await user.click(screen.getByRole("button", { name: "查看谁加入 (3)" }));
    expect(screen.getByText("加载中…")).toBeTruthy();
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    await act(async () =>
      answer({
        redemptions: [
          { redeemed_by_user: "usr_1", redeemed_email: "a@x.org", redeemed_display_name: "Bo", redeemed_at: at, ip_hash: "0123456789abcdef" },
          { redeemed_by_user: "usr_2", redeemed_email: "c@x.org", redeemed_display_name: null, redeemed_at: at, ip_hash: null },
          { redeemed_by_user: "usr_3", redeemed_email: null, redeemed_display_name: "", redeemed_at: at, ip_hash: null },
        ],
      }),
    );
    const when = new Date(at).toLocaleString();
    const rows = [...document.querySelectorAll(".invite-joined > div")].map((d) => d.textContent);
    expect(rows).toEqual([`Bo ${when} · ip 01234567`, `c@x.org ${when}`, `usr_3 ${when}`]);
    await user.click(screen.getByRole("button", { name: "收起谁加入" }));
    expect(document.querySelector(".invite-joined")).toBeNull();
  });

  it("who joined: an empty list, and a failed load alerts and closes", async () => {
    api.listInvites.mockResolvedValue({ invites: [summary({ used_count: 1 })] });
    api.listRedemptions.mockResolvedValueOnce({ redemptions: [] }).mockImplementationOnce(fail(new InviteApiError(500, "数据库忙")));
    const user = await open();
    await user.click(screen.getByText("我发出的邀请（1）"));
    await user.click(screen.getByRole("button", { name: "查看谁加入 (1)" }));
    expect(screen.getByText("暂无记录")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "收起谁加入" }));
    await user.click(screen.getByRole("button", { name: "查看谁加入 (1)" }));
    const alert = screen.getByRole("dialog", { name: "加载失败" });
    expect(within(alert).getByText("数据库忙")).toBeTruthy();
    expect(screen.getByRole("button", { name: "查看谁加入 (1)" })).toBeTruthy();
  });

  it("revoking asks first, then reloads; a failure alerts and keeps the list", async () => {
    api.listInvites.mockResolvedValue({ invites: [summary({ token: "r1" })] });
    api.revokeInvite.mockResolvedValueOnce({ ok: true, token: "r1" }).mockImplementationOnce(fail(new InviteApiError(404, "找不到")));
    const user = await open();
    await user.click(screen.getByText("我发出的邀请（1）"));
    await user.click(screen.getByRole("button", { name: "撤销" }));
    expect(screen.getByText("撤销后链接立即失效，已通过此链接加入的人不受影响。继续？")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "取消" }));
    expect(api.revokeInvite).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "撤销" }));
    await user.click(screen.getByRole("button", { name: "确定" }));
    expect(api.revokeInvite).toHaveBeenCalledWith("r1", "tok-1");
    expect(api.listInvites).toHaveBeenCalledTimes(2);
    await user.click(screen.getByRole("button", { name: "撤销" }));
    await user.click(screen.getByRole("button", { name: "确定" }));
    expect(screen.getByText("撤销失败：找不到")).toBeTruthy();
  });

  it("copying falls back to a read-only prompt when the clipboard refuses", async () => {
    api.listInvites.mockResolvedValue({ invites: [summary({ url: "url-z" })] });
    const user = await open();
    const writeText = vi.fn().mockRejectedValueOnce(new Error("denied")).mockResolvedValueOnce(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await user.click(screen.getByText("我发出的邀请（1）"));
    await user.click(screen.getByRole("button", { name: "复制" }));
    expect(writeText).toHaveBeenCalledWith("url-z");
    expect(screen.getByText("复制下面这段链接：")).toBeTruthy();
    expect(screen.getByDisplayValue("url-z")).toHaveProperty("readOnly", true);
    await user.click(screen.getByRole("button", { name: "取消" }));
    await user.click(screen.getByRole("button", { name: "复制" }));
    expect(screen.queryByText("复制下面这段链接：")).toBeNull();
  });
});

describe("InviteButton", () => {
  it("opens the dialog for its room and closes it again", async () => {
    const user = userEvent.setup();
    render(
      <DialogProvider>
        <InviteButton roomId="ops" />
      </DialogProvider>,
    );
    const button = screen.getByRole("button", { name: "⊕ 邀请" });
    expect(button.title).toBe("邀请他人加入此 Room");
    await user.click(button);
    expect(await screen.findByRole("dialog", { name: "邀请加入 #ops" }, { timeout: 10_000 })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("InviteModal members", () => {
  const member = (user_id: string, role: "owner" | "member", display_name: string | null) => ({ user_id, role, since: 1, display_name, username: null, avatar_url: null });

  it("is absent for someone the service does not count as a member", async () => {
    await open();
    expect(screen.queryByRole("region", { name: "Room 成员" })).toBeNull();
  });

  it("lets the owner remove a member, and a member leave", async () => {
    const me = fakeAuth("authenticated").user!.id;
    api.listRoomMembers.mockResolvedValue({ room_id: "dev", direct: false, members: [member(me, "owner", "我自己"), member("usr_b", "member", "小李")] });
    api.removeRoomMember.mockResolvedValue({ ok: true });
    const user = await open();
    const view = screen.getByRole("region", { name: "Room 成员" });
    expect(view.textContent).toContain("成员（2）");
    expect(within(view).getAllByRole("button").map((b) => b.textContent)).toEqual(["移除"]);
    await user.click(within(view).getByRole("button", { name: "移除" }));
    await user.click(within(screen.getByRole("dialog", { name: "移除成员" })).getByRole("button", { name: "移除" }));
    expect(api.removeRoomMember).toHaveBeenCalledWith("dev", "usr_b", "tok-1");
    expect(api.listRoomMembers).toHaveBeenCalledTimes(2);
  });

  it("a member leaves and the dialog closes", async () => {
    const me = fakeAuth("authenticated").user!.id;
    api.listRoomMembers.mockResolvedValue({ room_id: "dev", direct: false, members: [member("usr_a", "owner", "老王"), member(me, "member", null)] });
    api.removeRoomMember.mockResolvedValue({ ok: true });
    const user = await open();
    const view = screen.getByRole("region", { name: "Room 成员" });
    expect(within(view).getAllByRole("button").map((b) => b.textContent)).toEqual(["退出"]);
    await user.click(within(view).getByRole("button", { name: "退出" }));
    await user.click(within(screen.getByRole("dialog", { name: "退出 Room" })).getByRole("button", { name: "退出" }));
    expect(api.removeRoomMember).toHaveBeenCalledWith("dev", me, "tok-1");
    expect(onClose).toHaveBeenCalled();
  });
});
