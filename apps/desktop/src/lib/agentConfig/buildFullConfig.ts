import { AGENT_AUTH_TOKEN } from "./buildSettings";
import { currentAgentRelayUrl } from "./relayEndpoint";
import { tomlBasic } from "./tomlText";

export const AGENT_HOST_CONFIG_PATH = "~/.tessary/agent-host.toml";
/** How to run the agent host from a source checkout; shown in the file header and the web note. */
export const AGENT_HOST_RUN_COMMAND = `cmake --build build --target agent-host && build/apps/agent-host/agent-host start --config ${AGENT_HOST_CONFIG_PATH}`;

export const DEFAULT_DEVICE_ID = "my-mac";
export const DEFAULT_ROOMS: readonly string[] = ["ai-pair"];

export interface FullConfigOptions {
  device_id?: string;
  rooms?: readonly string[];
  /** The relay's agent endpoint; the page's relay by default. */
  relay_url?: string;
  auth_token?: string;
}

/** The whole agent-host.toml: the fixed header, then the snippets in order, one empty line apart. */
export function buildFullConfig(snippets: readonly string[], options: FullConfigOptions = {}): string {
  const deviceId = options.device_id ?? DEFAULT_DEVICE_ID;
  const rooms = (options.rooms ?? DEFAULT_ROOMS).map((r) => `"${tomlBasic(r)}"`).join(", ");
  const header = [
    "# Tessary Agent Host 配置 (由 Web UI 生成)",
    `# 保存到 ${AGENT_HOST_CONFIG_PATH} 后跑:`,
    `#   ${AGENT_HOST_RUN_COMMAND}`,
    "# 或下载发布版二进制再执行",
    "",
    `relay_url   = "${tomlBasic(options.relay_url ?? currentAgentRelayUrl())}"`,
    `auth_token  = "${tomlBasic(options.auth_token ?? AGENT_AUTH_TOKEN)}"`,
    `device_id   = "${tomlBasic(deviceId)}"`,
    `join_rooms  = [${rooms}]`,
    "",
    "[gate]",
    "rate_per_min  = 10",
    `allowed_paths = ["~/tessary-workspace", "~/code"]`,
    `audit_db      = "~/.tessary/agent-audit.db"`,
  ].join("\n");
  return `${header}\n\n${snippets.join("\n\n")}\n`;
}
