import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DialogProvider } from "../dialogs/DialogProvider";
import { AdapterConfigSection } from "./AdapterConfigSection";
import type { AgentHostExit, AgentHostStatus } from "../../lib/agentHost";

const store = vi.hoisted(() => new Map<string, string>());
vi.mock("../../lib/credentialStore", () => ({
  getCredential: vi.fn(async (service: string, account: string) => store.get(`${service}/${account}`) ?? null),
  setCredential: vi.fn(async (service: string, account: string, value: string) => {
    store.set(`${service}/${account}`, value);
  }),
  deleteCredential: vi.fn(async (service: string, account: string) => {
    store.delete(`${service}/${account}`);
  }),
}));

const auth = vi.hoisted(() => ({ session: null as string | null }));
vi.mock("../../lib/auth/AuthProvider", () => ({ useAuth: () => auth }));
const tokens = vi.hoisted(() => ({ create: vi.fn() }));
vi.mock("../../lib/auth/agentTokenApi", () => ({ createAgentToken: tokens.create }));

const DRAFT_KEY = "tessary.agentHost.configDraft.v1/default";
const MISSING = "未找到 agent-host sidecar；请先构建 tessary-agent-host";

const found: AgentHostStatus = {
  available: true,
  running: false,
  config_path: "/home/u/.tessary/agent-host.toml",
  exe_path: "/opt/agent-host",
  error: null,
};

type Handler = (payload?: Record<string, unknown>) => unknown;

/** A fake bridge: each command answers from the table, or rejects with the text it throws. */
function installBridge(handlers: Record<string, Handler>) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const invoke = vi.fn(async (cmd: string, payload?: Record<string, unknown>) => {
    calls.push([cmd, payload]);
    const h = handlers[cmd];
    if (!h) throw new Error(`unexpected ${cmd}`);
    return h(payload);
  });
  (globalThis as unknown as { __TESSARY__?: unknown }).__TESSARY__ = { core: { invoke } };
  return calls;
}

/** Ends the rendered section and signs in, so the next render sees a session. */
function cleanupAndSignIn() {
  cleanup();
  auth.session = "sess";
}

function renderSection() {
  return render(
    <DialogProvider>
      <AdapterConfigSection />
    </DialogProvider>,
  );
}

async function addTemplate(user: ReturnType<typeof userEvent.setup>, label: RegExp, fill?: Record<string, string>) {
  await user.click(screen.getByRole("button", { name: label }));
  for (const [field, value] of Object.entries(fill ?? {})) {
    const input = screen.getByLabelText(field, { exact: false });
    await user.clear(input);
    if (value !== "") await user.type(input, value);
  }
  await user.click(screen.getByRole("button", { name: /^添加/ }));
}

async function dismissAlert(user: ReturnType<typeof userEvent.setup>, title: string, message?: string) {
  const dialog = await screen.findByRole("dialog", { name: title });
  if (message !== undefined) expect(dialog.textContent).toContain(message);
  await user.click(within(dialog).getByRole("button", { name: "知道了" }));
}

beforeEach(() => {
  store.clear();
  auth.session = null;
  tokens.create.mockReset();
  delete (globalThis as unknown as { __TESSARY__?: unknown }).__TESSARY__;
});

describe("AdapterConfigSection in a browser", () => {
  it("adds adapters, refuses blanks and duplicate ids, and offers copy and download", async () => {
    const user = userEvent.setup();
    renderSection();
    expect(screen.getByText(/Web 版可复制或下载配置文件/)).toBeTruthy();

    await addTemplate(user, /Claude \(Pro 订阅\)/);
    expect(screen.getByText("已配置 1 个 AI")).toBeTruthy();
    expect(screen.getByTestId("full-config").textContent).toContain(`id           = "claude"`);
    expect(screen.queryByText(/Agent Host 未运行/)).toBeNull();
    expect(screen.getByRole("button", { name: "复制" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "下载 agent-host.toml" })).toBeTruthy();

    // Blank required field.
    await addTemplate(user, /Codex/, { "Adapter ID": "   " });
    await dismissAlert(user, "缺必填项", "Adapter ID 不能为空");
    await user.click(screen.getAllByRole("button", { name: "取消" })[0]!);

    // Same id with surrounding spaces: still a duplicate.
    await addTemplate(user, /Claude \(Pro 订阅\)/, { "Adapter ID": " claude " });
    await dismissAlert(user, "Adapter ID 重复", "已经有一个 id = claude 的 AI，请换一个名字");
    expect(screen.getByText("已配置 1 个 AI")).toBeTruthy();

    // A different id keeps its spaces in the file and the list.
    const idInput = screen.getByLabelText("Adapter ID", { exact: false });
    await user.clear(idInput);
    await user.type(idInput, " me ");
    await user.click(screen.getByRole("button", { name: /^添加/ }));
    expect(screen.getByText("已配置 2 个 AI")).toBeTruthy();
    expect(document.body.textContent).toContain("Claude (Pro 订阅) · @ me 移除");
    expect(JSON.parse(store.get(DRAFT_KEY)!).adapters).toHaveLength(2);
  });

  it("masks secret values on screen but copies the real text", async () => {
    const user = userEvent.setup();
    const writeText = vi.fn(async (_t: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    renderSection();
    await user.click(screen.getByRole("button", { name: /OpenAI API/ }));
    await user.type(screen.getByLabelText("OpenAI API Key", { exact: false }), "sk-topsecret");
    expect(document.body.textContent).not.toContain("sk-topsecret");
    await user.click(screen.getByRole("button", { name: "添加" }));
    expect(screen.getByTestId("full-config").textContent).not.toContain("sk-topsecret");
    await user.click(screen.getByRole("button", { name: "复制" }));
    expect(writeText.mock.calls[0]?.[0]).toContain(`"Authorization" = "Bearer sk-topsecret"`);
    await dismissAlert(user, "已复制", "完整 toml 已复制到剪贴板");

    writeText.mockRejectedValueOnce(new Error("denied"));
    await user.click(screen.getByRole("button", { name: "复制" }));
    await dismissAlert(user, "复制失败", "请手动选中下方文本框");
  });

  it("restores the saved list, but not an empty device id", async () => {
    const user = userEvent.setup();
    store.set(DRAFT_KEY, JSON.stringify({ deviceId: "", adapters: [{ templateId: "ollama", values: { id: "x" }, toml: "[[adapter]]\nid = \"x\"" }] }));
    renderSection();
    expect(await screen.findByText("已配置 1 个 AI")).toBeTruthy();
    const device = screen.getByRole("textbox", { name: "device_id:" });
    expect((device as HTMLInputElement).value).toBe("my-mac");
    await user.clear(device);
    expect(screen.getByTestId("full-config").textContent).toContain(`device_id   = ""`);
    expect(JSON.parse(store.get(DRAFT_KEY)!).deviceId).toBe("");
  });

  it("writes an account's agent token in place of the build's, masked on screen, and takes it out again", async () => {
    const user = userEvent.setup();
    const writeText = vi.fn(async (_t: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    renderSection();
    await addTemplate(user, /Claude \(Pro 订阅\)/);
    const plain = screen.getByTestId("full-config").textContent!;
    // Signed out there is nothing to make a token for.
    expect(screen.queryByRole("button", { name: "生成账号令牌" })).toBeNull();
    cleanupAndSignIn();
    renderSection();
    await screen.findByText("已配置 1 个 AI");
    tokens.create.mockResolvedValue({ id: "agt_1", token: "tat_secret", label: "my-mac", created_at: 1, last_used_at: null });
    await user.click(screen.getByRole("button", { name: "生成账号令牌" }));
    expect(tokens.create).toHaveBeenCalledWith("sess", "my-mac");
    await screen.findByText(/auth_token 已换成你账号的 Agent 令牌/);
    expect(screen.getByTestId("full-config").textContent).not.toContain("tat_secret");
    await user.click(screen.getByRole("button", { name: "复制" }));
    expect(writeText.mock.calls[0]?.[0]).toBe(plain.replace(/^auth_token {2}= ".*"$/m, 'auth_token  = "tat_secret"'));
    expect(JSON.parse(store.get(DRAFT_KEY)!).agentToken).toBe("tat_secret");
    await dismissAlert(user, "已复制");

    await user.click(screen.getByRole("button", { name: "改回默认" }));
    expect(screen.getByTestId("full-config").textContent).toBe(plain);
    expect(JSON.parse(store.get(DRAFT_KEY)!).agentToken).toBeUndefined();
  });

  it("ignores an unreadable saved entry", async () => {
    store.set(DRAFT_KEY, "{not json");
    renderSection();
    await act(async () => {});
    expect(screen.queryByText(/已配置/)).toBeNull();
    expect(screen.getByRole("button", { name: /Claude \(Pro 订阅\)/ })).toBeTruthy();
  });
});

describe("AdapterConfigSection in the desktop shell", () => {
  it("saves and restarts on add, and the status turns to running", async () => {
    const user = userEvent.setup();
    let running = false;
    const calls = installBridge({
      agent_host_status: () => ({ ...found, running }),
      agent_host_save_config: () => found.config_path,
      agent_host_restart: () => {
        running = true;
        return { ...found, running };
      },
    });
    renderSection();
    await addTemplate(user, /Claude \(Pro 订阅\)/);
    expect(await screen.findByText("Agent Host 运行中")).toBeTruthy();
    expect(screen.getByText("配置: /home/u/.tessary/agent-host.toml")).toBeTruthy();
    expect(screen.getByText("程序: /opt/agent-host")).toBeTruthy();
    const cmds = calls.map(([c]) => c);
    expect(cmds).toEqual(["agent_host_status", "agent_host_save_config", "agent_host_restart", "agent_host_status"]);
    expect(String(calls[1]?.[1]?.toml)).toMatch(/^# Tessary Agent Host 配置[\s\S]*id {11}= "claude"[\s\S]*\n$/);
    expect((screen.getByRole("button", { name: "启动" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "停止" }) as HTMLButtonElement).disabled).toBe(false);

    // Removing the last adapter leaves the file and the agent host alone.
    await user.click(screen.getByRole("button", { name: "移除" }));
    expect(screen.queryByText("Agent Host 运行中")).toBeNull();
    expect(calls.map(([c]) => c)).toEqual(cmds);
  });

  it("an agent host that ends by itself shows at once, with why and its last log lines", async () => {
    const user = userEvent.setup();
    const calls = installBridge({
      agent_host_status: () => ({ ...found, running: true }),
      agent_host_save_config: () => found.config_path,
      agent_host_restart: () => ({ ...found, running: true }),
    });
    renderSection();
    await addTemplate(user, /Claude \(Pro 订阅\)/);
    expect(await screen.findByText("Agent Host 运行中")).toBeTruthy();
    const asked = calls.length;

    const shellSays = (last_exit: AgentHostExit) =>
      act(() => {
        const value = { ...found, running: false, last_exit };
        const data = { type: "tessary-bridge:event", name: "agent_host_status", value };
        window.dispatchEvent(new MessageEvent("message", { data, origin: location.origin, source: window }));
      });
    await shellSays({ code: 1, signal: null, log_tail: 'error: adapter "claude": command "claude" not found on PATH' });
    expect(screen.getByRole("status").textContent).toContain("Agent Host 未运行");
    const reason = screen.getByRole("alert").textContent;
    expect(reason).toContain("Agent Host 已退出，退出码 1");
    expect(reason).toContain('command "claude" not found on PATH');
    expect((screen.getByRole("button", { name: "停止" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "启动" }) as HTMLButtonElement).disabled).toBe(false);

    await shellSays({ code: null, signal: 9, log_tail: "" });
    expect(screen.getByRole("alert").textContent).toContain("Agent Host 被信号 9 终止");
    expect(screen.getByRole("alert").textContent).toContain("校验配置");
    expect(calls.length).toBe(asked);
  });

  it("shows the discovery error, and a failed start alerts with its text", async () => {
    const user = userEvent.setup();
    const missing = { ...found, available: false, exe_path: null, error: MISSING };
    installBridge({
      agent_host_status: () => missing,
      agent_host_save_config: () => found.config_path,
      agent_host_restart: () => {
        throw new Error(MISSING);
      },
      agent_host_start: () => {
        throw new Error(MISSING);
      },
    });
    renderSection();
    await addTemplate(user, /Codex/);
    await dismissAlert(user, "应用配置失败", MISSING);
    expect(screen.getByRole("status").textContent).toContain(`Agent Host 未运行 · ${MISSING}`);
    await user.click(screen.getByRole("button", { name: "启动" }));
    await dismissAlert(user, "操作失败", MISSING);
  });

  it("runs the self-check: a failure with no output alerts the fallback and opens an empty disclosure", async () => {
    const user = userEvent.setup();
    let doctor = { ok: false, stdout: "", stderr: "" };
    installBridge({
      agent_host_status: () => found,
      agent_host_save_config: () => "/home/u/.tessary/agent-host.toml",
      agent_host_restart: () => found,
      agent_host_doctor: () => doctor,
    });
    store.set(DRAFT_KEY, JSON.stringify({ deviceId: "box", adapters: [{ templateId: "codex-pro", values: { id: "codex" }, toml: "[[adapter]]" }] }));
    renderSection();
    await screen.findByText("已配置 1 个 AI");
    await user.click(screen.getByRole("button", { name: "校验配置" }));
    await dismissAlert(user, "配置校验失败", "agent-host doctor 返回失败");
    const details = screen.getByText("doctor 输出").closest("details")!;
    expect(details.open).toBe(true);
    expect(details.querySelector("pre")?.textContent).toBe("");

    doctor = { ok: true, stdout: "config ok", stderr: "1 warning" };
    await user.click(screen.getByRole("button", { name: "校验配置" }));
    const passed = (await screen.findByText("doctor 通过")).closest("details")!;
    expect(passed.open).toBe(false);
    expect(passed.querySelector("pre")?.textContent).toBe("config ok\n1 warning");

    await user.click(screen.getByRole("button", { name: "仅保存" }));
    await dismissAlert(user, "已保存", "配置已写入 /home/u/.tessary/agent-host.toml");
  });

  it("reports a status that cannot be read as not running, with the failure's text", async () => {
    installBridge({
      agent_host_status: () => {
        throw new Error("bridge down");
      },
    });
    store.set(DRAFT_KEY, JSON.stringify({ adapters: [{ templateId: "codex-pro", values: { id: "codex" }, toml: "[[adapter]]" }] }));
    renderSection();
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("Agent Host 未运行 · bridge down"));
    expect(screen.getByText("配置: ~/.tessary/agent-host.toml")).toBeTruthy();
  });
});
