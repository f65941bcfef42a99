// The words a terminal block shows about its invocation: the header pill and the status line.

export type CancelState = "idle" | "cancelling" | "unresponded";
export type Tone = "info" | "warning" | "bad";

export interface InvocationView {
  isComplete: boolean;
  eofReason?: string;
  stale?: boolean;
}

export interface StatusLine {
  text: string;
  tone: Tone;
}

export const UNRESPONDED_TEXT = "取消请求未响应，可点上方按钮强制清理本地状态";

/** The line under the frame, or null when there is nothing to say. First match wins. */
export function statusLine({ isComplete, eofReason, stale }: InvocationView, cancel: CancelState): StatusLine | null {
  if (isComplete) {
    switch (eofReason) {
      case "cancelled":
        return { text: "已取消", tone: "warning" };
      case "timeout_kill":
        return { text: "已取消（强制结束）", tone: "warning" };
      case "agent-disconnect":
        return { text: "Agent 已断开", tone: "bad" };
      case undefined:
      case "":
      case "done":
        return { text: "已完成", tone: "info" };
      default:
        return { text: `已结束（${eofReason}）`, tone: "info" };
    }
  }
  if (stale) return { text: "Agent 已断开 —— 可重新发起", tone: "bad" };
  if (cancel === "cancelling") return { text: "正在取消…", tone: "warning" };
  if (cancel === "unresponded") return { text: UNRESPONDED_TEXT, tone: "bad" };
  return null;
}

export interface StatePill {
  text: string;
  tone: "good" | "bad" | "warning";
}

export function statePill({ isComplete, stale }: InvocationView): StatePill {
  if (isComplete) return { text: "✓ 完成", tone: "good" };
  if (stale) return { text: "已断开", tone: "bad" };
  return { text: "运行中…", tone: "warning" };
}
