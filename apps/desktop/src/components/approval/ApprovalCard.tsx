// Interim view: shows an approval request's prompt until the signing card replaces this file.
import type { ApprovalRequest } from "../../lib/room/types";

export interface ApprovalCardProps {
  data: ApprovalRequest;
  currentUserId: string | null;
  sendRaw: (text: string) => void;
}

export function ApprovalCard({ data }: ApprovalCardProps) {
  return (
    <div className="approval-interim">
      <div className="approval-interim-head">@{data.adapter_id} 请求审批</div>
      <pre>{data.prompt}</pre>
    </div>
  );
}
