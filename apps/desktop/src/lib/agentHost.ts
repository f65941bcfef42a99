// Client side of the desktop shell's command bridge: the agent host commands.

export type Invoke = (cmd: string, payload?: Record<string, unknown>) => Promise<unknown>;

/** How an agent host the user did not stop came to an end. */
export interface AgentHostExit {
  code: number | null;
  signal: number | null;
  /** The last lines of agent-host.log beside the configuration. */
  log_tail: string;
}

export interface AgentHostStatus {
  available: boolean;
  running: boolean;
  config_path: string;
  exe_path: string | null;
  error: string | null;
  /** Set by shells that watch the agent host, until the next start or stop. */
  last_exit?: AgentHostExit | null;
}

export interface AgentHostDoctorResult {
  ok: boolean;
  stdout: string;
  stderr: string;
}

interface BridgeWindow {
  __TESSARY__?: { core?: { invoke?: Invoke } };
  __TESSARY_INTERNALS__?: { invoke?: Invoke };
}

export function getInvoke(): Invoke | undefined {
  const w = globalThis as unknown as BridgeWindow;
  return w.__TESSARY__?.core?.invoke ?? w.__TESSARY_INTERNALS__?.invoke;
}

export function isDesktopShell(): boolean {
  return getInvoke() !== undefined;
}

export function invokeShellCommand<T>(cmd: string, payload?: Record<string, unknown>): Promise<T> {
  const invoke = getInvoke();
  if (!invoke) return Promise.reject(new Error("当前环境不是 Tessary 桌面端，无法调用本地命令"));
  return invoke(cmd, payload) as Promise<T>;
}

/** Messages the shell posts to the page by itself, outside any command's answer. */
const SHELL_EVENT = "tessary-bridge:event";

/**
 * Calls `listener` with each status the shell sends on its own (when the agent host ends by
 * itself); gives the function that stops listening.
 */
export function onAgentHostStatus(listener: (status: AgentHostStatus) => void): () => void {
  const handle = (event: MessageEvent) => {
    if (event.source !== window || event.origin !== location.origin) return;
    const m = event.data as { type?: unknown; name?: unknown; value?: unknown } | null;
    if (m === null || typeof m !== "object" || m.type !== SHELL_EVENT || m.name !== "agent_host_status") return;
    if (m.value === null || typeof m.value !== "object") return;
    listener(m.value as AgentHostStatus);
  };
  window.addEventListener("message", handle);
  return () => window.removeEventListener("message", handle);
}

export const getAgentHostStatus = () => invokeShellCommand<AgentHostStatus>("agent_host_status");
export const saveAgentHostConfig = (toml: string) => invokeShellCommand<string>("agent_host_save_config", { toml });
export const doctorAgentHost = () => invokeShellCommand<AgentHostDoctorResult>("agent_host_doctor");
export const startAgentHost = () => invokeShellCommand<AgentHostStatus>("agent_host_start");
export const stopAgentHost = () => invokeShellCommand<AgentHostStatus>("agent_host_stop");
export const restartAgentHost = () => invokeShellCommand<AgentHostStatus>("agent_host_restart");
