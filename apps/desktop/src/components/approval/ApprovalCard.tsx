// An agent's request to run a command: shown to everyone in the room, answerable only by
// the person who started the invocation, with a decision signed by this device's key.
import { useState } from "react";
import { decideApproval, type ApprovalDecision } from "../../lib/approvals";
import { personName, useProfile } from "../../lib/people/profileCache";
import type { ApprovalRequest } from "../../lib/room/types";
import "../../styles/agent.css";

export interface ApprovalCardProps {
  data: ApprovalRequest;
  currentUserId: string | null;
  sendRaw: (text: string) => void;
  /** How the caller answered, once the room has seen it (here or in another window, or earlier). */
  decision?: ApprovalDecision;
}

export type ApprovalStage = "pending" | "signing" | "sent" | "expired";

/** Characters of the prompt digest shown before "…"; the whole digest is in the tooltip. */
const HASH_PREFIX_CHARS = 10;

const TEXT_FIELDS = ["invocation_id", "caller_user_id", "room_id", "adapter_id", "prompt", "prompt_sha256"] as const;

/** The room passes requests on with only the invocation id checked; the rest is checked here. */
function isWellFormed(data: ApprovalRequest): boolean {
  const fields = data as unknown as Record<string, unknown>;
  return TEXT_FIELDS.every((k) => typeof fields[k] === "string") && typeof fields.expires_at === "number";
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function ApprovalCard(props: ApprovalCardProps) {
  if (!isWellFormed(props.data)) {
    return (
      <div className="approval-card" data-stage="malformed">
        <div className="approval-head">
          <span aria-hidden="true">🔐</span> 收到一条不完整的审批请求
        </div>
        <div className="approval-warn">
          请求缺少字段或字段类型不对（invocation <code>{String(props.data.invocation_id)}</code>），无法显示或签名。
        </div>
      </div>
    );
  }
  return <WellFormedCard {...props} />;
}

const DECISION_TEXT: Record<ApprovalDecision, string> = { approve: "已批准", deny: "已拒绝" };

function WellFormedCard({ data, currentUserId, sendRaw, decision }: ApprovalCardProps) {
  // Judged once, when the card is first shown: no countdown follows.
  const [stage, setStage] = useState<ApprovalStage>(() => (Date.now() > data.expires_at ? "expired" : "pending"));
  const [error, setError] = useState<string | null>(null);
  const mine = currentUserId !== null && currentUserId === data.caller_user_id;
  const caller = useProfile(data.caller_user_id);
  // An answer seen in the room ends the card, unless this card is the one that just sent it.
  const answered = stage === "pending" || stage === "expired" ? decision : undefined;

  const decide = async (decision: ApprovalDecision) => {
    setStage("signing");
    setError(null);
    try {
      await decideApproval(data, decision, sendRaw);
      setStage("sent");
    } catch (err) {
      setError(errorText(err));
      setStage("pending");
    }
  };

  return (
    <div className="approval-card" data-stage={stage}>
      <div className="approval-head">
        <span aria-hidden="true">🔐</span> <code>@{data.adapter_id}</code> 想跑这条命令，需要你批准
      </div>
      <pre className="approval-prompt">{data.prompt}</pre>
      <div className="approval-meta">
        invocation <code>{data.invocation_id}</code> · <span title={`sha256: ${data.prompt_sha256}`}>hash {data.prompt_sha256.slice(0, HASH_PREFIX_CHARS)}…</span>
      </div>
      {!mine && (
        <div className="approval-warn">
          这条审批属于 <code title={data.caller_user_id}>{personName(caller, data.caller_user_id)}</code>，不是你本人，不可代签。
        </div>
      )}
      {error !== null && <div className="approval-warn">出错：{error}</div>}
      {stage === "pending" && mine && !answered && (
        <div className="approval-actions">
          <button type="button" className="btn btn-primary" onClick={() => void decide("approve")}>
            批准并执行
          </button>
          <button type="button" className="btn approval-deny" onClick={() => void decide("deny")}>
            拒绝
          </button>
        </div>
      )}
      {stage === "signing" && <div className="approval-hint">签名中…</div>}
      {stage === "sent" && <div className="approval-hint sent">已发送签名，等待 agent 执行</div>}
      {stage === "expired" && !answered && <div className="approval-hint expired">该请求已超时</div>}
      {answered && <div className={`approval-hint ${answered === "approve" ? "sent" : "expired"}`}>{DECISION_TEXT[answered]}</div>}
    </div>
  );
}
