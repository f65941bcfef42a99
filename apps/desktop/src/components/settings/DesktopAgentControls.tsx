import type { AgentHostDoctorResult, AgentHostExit, AgentHostStatus } from "../../lib/agentHost";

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

export function exitText(exit: AgentHostExit): string {
  if (exit.code !== null) return `Agent Host 已退出，退出码 ${exit.code}`;
  if (exit.signal !== null) return `Agent Host 被信号 ${exit.signal} 终止`;
  return "Agent Host 已退出";
}

/** Why the agent host is no longer running, with its last log lines, while it stays down. */
function ExitReason({ exit }: { exit: AgentHostExit }) {
  return (
    <div className="agent-exit" role="alert">
      <div>{exitText(exit)}</div>
      {exit.log_tail !== "" ? (
        <>
          <div className="muted">agent-host.log 最后几行:</div>
          <pre className="settings-pre">{exit.log_tail}</pre>
        </>
      ) : (
        <div className="muted">日志里没有记录，点“校验配置”查看配置的问题。</div>
      )}
    </div>
  );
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
      {!running && status?.last_exit && <ExitReason exit={status.last_exit} />}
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
