// Client side of the desktop shell's command bridge: the agent host commands.

export type Invoke = (cmd: string, payload?: Record<string, unknown>) => Promise<unknown>;

export interface AgentHostStatus {
  available: boolean;
  running: boolean;
  config_path: string;
  exe_path: string | null;
  error: string | null;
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

export const getAgentHostStatus = () => invokeShellCommand<AgentHostStatus>("agent_host_status");
export const saveAgentHostConfig = (toml: string) => invokeShellCommand<string>("agent_host_save_config", { toml });
export const doctorAgentHost = () => invokeShellCommand<AgentHostDoctorResult>("agent_host_doctor");
export const startAgentHost = () => invokeShellCommand<AgentHostStatus>("agent_host_start");
export const stopAgentHost = () => invokeShellCommand<AgentHostStatus>("agent_host_stop");
export const restartAgentHost = () => invokeShellCommand<AgentHostStatus>("agent_host_restart");
