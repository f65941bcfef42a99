import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DialogProvider } from "../dialogs/DialogProvider";
import { SettingsModal } from "./SettingsModal";
import { SettingsPanel } from "./SettingsPanel";
import type { AuthUser, MyPubkey } from "../../lib/auth/authTypes";
import { AuthApiError } from "../../lib/auth/authApi";
import { CUSTOM_SOUND_KEY, SOUND_PREF_KEY } from "../../lib/alerts/sounds";

const auth = vi.hoisted(() => ({
  state: {
    user: null as AuthUser | null,
    session: null as string | null,
    setUser: vi.fn(),
    signOut: vi.fn(async () => {}),
  },
}));
vi.mock("../../lib/auth/AuthProvider", () => ({ useAuth: () => auth.state }));

const api = vi.hoisted(() => ({
  updateMyProfile: vi.fn(),
  setMyUsername: vi.fn(),
  checkUsernameAvailable: vi.fn(),
  setPassword: vi.fn(),
  uploadMyAvatar: vi.fn(),
  deleteMyAvatar: vi.fn(),
  listMyPubkeys: vi.fn(),
}));
vi.mock("../../lib/auth/authApi", async (original) => ({ ...(await original<object>()), ...api }));
vi.mock("../../lib/credentialStore", () => ({
  getCredential: vi.fn(async () => null),
  setCredential: vi.fn(async () => {}),
  deleteCredential: vi.fn(async () => {}),
  credentialStoreStatus: vi.fn(async () => null),
}));
const avatar = vi.hoisted(() => ({ fileToAvatarDataUrl: vi.fn(async () => "data:image/png;base64,AAAA") }));
vi.mock("../../lib/conversation/fileToAvatarDataUrl", () => avatar);
const sounds = vi.hoisted(() => ({ played: [] as string[] }));
vi.mock("../../lib/alerts", async (original) => ({
  ...(await original<object>()),
  playSound: vi.fn(async (id: string) => void sounds.played.push(id)),
}));

const alice: AuthUser = { id: "usr_1", email: "alice@example.com", display_name: "Alice", username: "alice_01", avatar_url: null };

function renderPanel(ui = <SettingsPanel />) {
  return render(<DialogProvider>{ui}</DialogProvider>);
}

/** A pick the browser's accept filter would not offer, as a user could still choose "all files". */
function pick(input: HTMLInputElement, file: File) {
  const files = Object.assign([file], { item: (i: number) => (i === 0 ? file : null) });
  Object.defineProperty(input, "files", { value: files, configurable: true });
  fireEvent.change(input);
}

async function dismiss(user: ReturnType<typeof userEvent.setup>, title: string) {
  const dialog = await screen.findByRole("dialog", { name: title });
  const text = dialog.textContent ?? "";
  await user.click(within(dialog).getByRole("button", { name: "知道了" }));
  return text;
}

beforeEach(() => {
  localStorage.clear();
  sounds.played.length = 0;
  auth.state.user = alice;
  auth.state.session = "tok";
  auth.state.setUser.mockReset();
  auth.state.signOut.mockClear();
  for (const f of Object.values(api)) f.mockReset();
  api.listMyPubkeys.mockResolvedValue([]);
});

describe("SettingsPanel", () => {
  it("shows only a sign-in hint without a user", () => {
    auth.state.user = null;
    auth.state.session = null;
    renderPanel();
    expect(screen.getByText("请先登录。")).toBeTruthy();
    expect(screen.queryByText("账号")).toBeNull();
  });

  it("saves an empty nickname as null, and keeps the editor open on failure", async () => {
    const user = userEvent.setup();
    api.updateMyProfile.mockResolvedValueOnce({ ...alice, display_name: null });
    renderPanel();
    await user.click(screen.getAllByRole("button", { name: "编辑" })[0]!);
    const input = screen.getByRole("textbox", { name: "昵称" }) as HTMLInputElement;
    expect(input.value).toBe("Alice");
    await user.clear(input);
    await user.type(input, "   {Enter}");
    expect(api.updateMyProfile).toHaveBeenCalledWith("tok", null);
    expect(auth.state.setUser).toHaveBeenCalledWith({ ...alice, display_name: null });
    expect(screen.queryByRole("textbox", { name: "昵称" })).toBeNull();

    api.updateMyProfile.mockRejectedValueOnce(new AuthApiError(400, "昵称太长"));
    await user.click(screen.getAllByRole("button", { name: "编辑" })[0]!);
    await user.type(screen.getByRole("textbox", { name: "昵称" }), "x{Enter}");
    expect(await dismiss(user, "保存失败")).toContain("昵称太长");
    expect((screen.getByRole("textbox", { name: "昵称" }) as HTMLInputElement).value).toBe("Alicex");
  });

  it("enables saving a handle only once the service says it is free", async () => {
    const user = userEvent.setup();
    api.checkUsernameAvailable.mockResolvedValue({ available: true });
    api.setMyUsername.mockResolvedValue({ ...alice, username: "alice_02" });
    renderPanel();
    await user.click(screen.getAllByRole("button", { name: "编辑" })[1]!);
    const save = () => screen.getAllByRole("button", { name: "保存" })[0] as HTMLButtonElement;
    expect(screen.getByText(/字母开头, 6-20 字符/)).toBeTruthy();
    expect(save().disabled).toBe(true);
    const input = screen.getByRole("textbox", { name: "微信号" });
    await user.clear(input);
    await user.type(input, "alice_02");
    expect(await screen.findByText("✓ 可用", {}, { timeout: 2000 })).toBeTruthy();
    expect(api.checkUsernameAvailable).toHaveBeenCalledTimes(1);
    await user.type(input, "{Enter}");
    expect(api.setMyUsername).toHaveBeenCalledWith("tok", "alice_02");
    expect(screen.queryByRole("textbox", { name: "微信号" })).toBeNull();
  });

  it("checks the password locally before sending it with the current one", async () => {
    const user = userEvent.setup();
    api.setPassword.mockResolvedValue(undefined);
    renderPanel();
    await user.click(screen.getByRole("button", { name: "修改" }));
    await user.type(screen.getByLabelText("当前密码"), "old-pass-1");
    await user.type(screen.getByLabelText("新密码"), "1234567");
    await user.click(screen.getByRole("button", { name: "更新密码" }));
    expect(await dismiss(user, "密码太短")).toContain("至少 8 字符");
    await user.type(screen.getByLabelText("新密码"), "8");
    await user.type(screen.getByLabelText("确认新密码"), "12345679{Enter}");
    expect(await dismiss(user, "两次输入不一致")).toContain("请确认新密码后再保存");
    expect(api.setPassword).not.toHaveBeenCalled();
    await user.clear(screen.getByLabelText("确认新密码"));
    await user.type(screen.getByLabelText("确认新密码"), "12345678{Enter}");
    expect(await dismiss(user, "密码已更新")).toContain("下次登录请使用新密码。");
    expect(api.setPassword).toHaveBeenCalledWith("tok", "12345678", "old-pass-1");
    expect(screen.queryByLabelText("新密码")).toBeNull();
  });

  it("uploads the same picture twice in a row, and confirms before removing", async () => {
    const user = userEvent.setup();
    api.uploadMyAvatar.mockResolvedValue({ ...alice, avatar_url: "/avatars/usr_1.png?v=1" });
    renderPanel();
    const picker = screen.getByTestId("avatar-picker") as HTMLInputElement;
    const file = new File([new Uint8Array([1, 2, 3])], "me.png", { type: "image/png" });
    await user.upload(picker, file);
    await user.upload(picker, file);
    expect(api.uploadMyAvatar).toHaveBeenCalledTimes(2);
    expect(api.uploadMyAvatar).toHaveBeenCalledWith("tok", "data:image/png;base64,AAAA");

    avatar.fileToAvatarDataUrl.mockRejectedValueOnce(new Error("仅支持图片文件"));
    pick(picker, new File(["x"], "a.txt", { type: "text/plain" }));
    expect(await dismiss(user, "上传失败")).toContain("仅支持图片文件");

    auth.state.user = { ...alice, avatar_url: "/avatars/usr_1.png?v=1" };
    api.deleteMyAvatar.mockResolvedValue(alice);
    renderPanel();
    await user.click(screen.getByRole("button", { name: "移除" }));
    const confirm = await screen.findByRole("dialog", { name: "移除头像" });
    await user.click(within(confirm).getByRole("button", { name: "移除" }));
    expect(api.deleteMyAvatar).toHaveBeenCalledWith("tok");
  });

  it("refuses clips that are not audio or too big, and falls back to ding when the custom clip goes", async () => {
    const user = userEvent.setup();
    renderPanel();
    const picker = screen.getByTestId("sound-picker") as HTMLInputElement;
    pick(picker, new File(["x"], "a.txt", { type: "text/plain" }));
    expect(await dismiss(user, "格式不支持")).toContain("请上传 mp3 / wav / ogg 等音频");
    await user.upload(picker, new File([new Uint8Array(600 * 1024)], "big.mp3", { type: "audio/mpeg" }));
    expect(await dismiss(user, "文件太大")).toContain("请用 ≤ 512 KB 的短音 (1-3 秒)");
    expect(localStorage.getItem(CUSTOM_SOUND_KEY)).toBeNull();

    await user.upload(picker, new File([new Uint8Array(1000)], "ok.wav", { type: "audio/wav" }));
    expect(await screen.findByText("自定义")).toBeTruthy();
    expect(localStorage.getItem(SOUND_PREF_KEY)).toBe("custom");
    expect(localStorage.getItem(CUSTOM_SOUND_KEY)).toMatch(/^data:audio\/wav;base64,/);
    sounds.played.length = 0;
    const customRow = screen.getByText("自定义").closest(".sound-row") as HTMLElement;
    await user.click(within(customRow).getByRole("button", { name: "移除" }));
    expect(screen.queryByText("自定义")).toBeNull();
    expect(localStorage.getItem(SOUND_PREF_KEY)).toBe("ding");
    expect(sounds.played).toEqual(["ding"]);
  });

  it("lists device keys, or the failure in their place", async () => {
    const keys: MyPubkey[] = [
      { id: 1, pubkey_b64: "A".repeat(43) + "=", device_label: null, created_at: 0, revoked_at: 5 },
    ];
    api.listMyPubkeys.mockResolvedValueOnce(keys);
    const { unmount } = renderPanel();
    expect(screen.getByText("加载中…")).toBeTruthy();
    expect(await screen.findByText("（无名设备）")).toBeTruthy();
    expect(screen.getByText("已撤销")).toBeTruthy();
    expect(screen.getByText(`${"A".repeat(22)}…`)).toBeTruthy();
    unmount();
    api.listMyPubkeys.mockRejectedValueOnce(new Error("无法连接认证服务"));
    renderPanel();
    expect(await screen.findByText("无法连接认证服务")).toBeTruthy();
  });
});

describe("SettingsModal", () => {
  it("closes on the backdrop, the close button and sign-out, but not inside the box", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    renderPanel(<SettingsModal onClose={onClose} />);
    const box = screen.getByRole("dialog", { name: "账号设置" });
    fireEvent.mouseDown(box);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(box.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(2);

    await user.click(screen.getByRole("button", { name: "退出登录" }));
    const confirm = await screen.findByRole("dialog", { name: "退出登录" });
    await user.click(within(confirm).getByRole("button", { name: "退出" }));
    await act(async () => {});
    expect(auth.state.signOut).toHaveBeenCalled();
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
