// Interim view: shows an agent invocation's output as plain text until the interactive
// terminal replaces this file.
import type { ResizeAck } from "../../lib/room/types";

export interface TerminalBlockProps {
  adapter: string;
  invocationId: string;
  text: string;
  isComplete: boolean;
  ts: number;
  compact: boolean;
  eofReason?: string;
  stale?: boolean;
  resizeAck?: ResizeAck;
  onCancel?: (invocationId: string) => void;
  onInput?: (invocationId: string, data: string) => void;
  onResize?: (invocationId: string, cols: number, rows: number) => void;
}

export function TerminalBlock({ adapter, invocationId, text, isComplete, eofReason, stale }: TerminalBlockProps) {
  const state = isComplete ? `已结束${eofReason ? ` (${eofReason})` : ""}` : stale ? "已失联" : "运行中";
  return (
    <div className="terminal-interim" aria-label={`@${adapter} 终端 ${invocationId}`}>
      <div className="terminal-interim-head">
        @{adapter} · {state}
      </div>
      <pre>{text}</pre>
    </div>
  );
}
