import { useCallback, useEffect, useState } from "react";
import { useDialog } from "../dialogs/DialogProvider";
import {
  doctorAgentHost,
  getAgentHostStatus,
  onAgentHostStatus,
  restartAgentHost,
  saveAgentHostConfig,
  startAgentHost,
  stopAgentHost,
  type AgentHostDoctorResult,
  type AgentHostStatus,
} from "../../lib/agentHost";
import { AGENT_HOST_CONFIG_PATH } from "../../lib/agentConfig";
import type { AgentHostAction } from "./DesktopAgentControls";

/** A bridge command fails with a plain text; anything else shows in its text form. */
export function failureText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function unavailableStatus(error: string): AgentHostStatus {
  return { available: false, running: false, config_path: AGENT_HOST_CONFIG_PATH, exe_path: null, error };
}

/** The agent host as the settings section drives it: status, last self-check, busy flag and actions. */
export function useAgentHost() {
  const { alert } = useDialog();
  const [status, setStatus] = useState<AgentHostStatus | null>(null);
  const [doctor, setDoctor] = useState<AgentHostDoctorResult | null>(null);
  const [doctorRun, setDoctorRun] = useState(0);
  const [busy, setBusy] = useState(false);

  // The shell tells at once when the agent host ends by itself (a refused file, a missing program).
  useEffect(() => onAgentHostStatus(setStatus), []);

  const refresh = useCallback(async () => {
    try {
      setStatus(await getAgentHostStatus());
    } catch (err) {
      setStatus(unavailableStatus(failureText(err)));
    }
  }, []);

  /** Saves the file and restarts the agent host after the list changed. */
  const apply = useCallback(
    async (toml: string) => {
      setBusy(true);
      try {
        await saveAgentHostConfig(toml);
        setStatus(await restartAgentHost());
        await refresh();
      } catch (err) {
        void alert({ title: "应用配置失败", message: failureText(err) });
        await refresh();
      } finally {
        setBusy(false);
      }
    },
    [alert, refresh],
  );

  const act = useCallback(
    async (action: AgentHostAction, toml: string) => {
      setBusy(true);
      try {
        switch (action) {
          case "save": {
            const path = await saveAgentHostConfig(toml);
            void alert({ title: "已保存", message: `配置已写入 ${path}` });
            break;
          }
          case "check": {
            await saveAgentHostConfig(toml);
            const result = await doctorAgentHost();
            setDoctor(result);
            setDoctorRun((n) => n + 1);
            if (!result.ok) {
              const message = result.stderr || result.stdout || "agent-host doctor 返回失败";
              void alert({ title: "配置校验失败", message });
            }
            break;
          }
          case "start":
            setStatus(await startAgentHost());
            break;
          case "stop":
            setStatus(await stopAgentHost());
            break;
          case "restart":
            await saveAgentHostConfig(toml);
            setStatus(await restartAgentHost());
            break;
        }
        await refresh();
      } catch (err) {
        void alert({ title: "操作失败", message: failureText(err) });
        await refresh();
      } finally {
        setBusy(false);
      }
    },
    [alert, refresh],
  );

  return { status, doctor, doctorRun, busy, refresh, apply, act };
}
