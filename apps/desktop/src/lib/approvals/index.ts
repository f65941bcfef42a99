export { promptSha256Hex } from "./promptHash";
export {
  APPROVAL_PAYLOAD_VERSION,
  approvalPayloadBytes,
  signApproval,
  type ApprovalDecision,
  type ApprovalPayload,
} from "./signApproval";
export { decideApproval, HASH_MISMATCH } from "./decide";
