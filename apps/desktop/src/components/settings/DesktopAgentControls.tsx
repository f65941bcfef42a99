import type { AgentHostDoctorResult, AgentHostStatus } from "../../lib/agentHost";

export type AgentHostAction = "save" | "check" | "start" | "stop" | "restart";

interface Props {
  status: AgentHostStatus | null;
  doctor: AgentHostDoctorResult | null;
  /** Bumped with each self-check, so a new result opens or closes its disclosure afresh. */
  doctorRun: number;
  busy: boolean;
  onAction: (action: AgentHostAction) => void;
  onRefresh: () => void;
}

/** Status and buttons of the local agent host (desktop shell only). */
export function DesktopAgentControls({ status, doctor, doctorRun, busy, onAction, onRefresh }: Props) {
  const running = status?.running === true;
  const doctorText = doctor ? [doctor.stdout, doctor.stderr].filter((t) => t !== "").join("\n") : "";
  return (
    <div className="agent-controls">
      <div className="agent-status" role="status">
        <span className={running ? "agent-dot agent-dot-on" : "agent-dot"} aria-hidden="true" />
        <strong>{running ? "Agent Host 运行中" : "Agent Host 未运行"}</strong>
        {status && !status.available && <span className="muted"> · {status.error ?? "未找到 sidecar"}</span>}
      </div>
      {status && (
        <div className="agent-paths muted">
          <div>配置: {status.config_path}</div>
          {status.exe_path !== null && <div>程序: {status.exe_path}</div>}
        </div>
      )}
      <div className="settings-row-buttons">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => onAction("restart")}>
          保存并重启
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => onAction("check")}>
          校验配置
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => onAction("save")}>
          仅保存
        </button>
        <button type="button" className="btn" disabled={busy || running} onClick={() => onAction("start")}>
          启动
        </button>
        <button type="button" className="btn" disabled={busy || !running} onClick={() => onAction("stop")}>
          停止
        </button>
        <button type="button" className="btn" disabled={busy} onClick={onRefresh}>
          刷新
        </button>
      </div>
      {doctor && (
        <details key={doctorRun} className="agent-doctor" open={!doctor.ok}>
          <summary>{doctor.ok ? "doctor 通过" : "doctor 输出"}</summary>
          <pre className="settings-pre">{doctorText}</pre>
        </details>
      )}
    </div>
  );
}
