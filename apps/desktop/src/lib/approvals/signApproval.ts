// Signed approval responses: the canonical JSON bytes of the decision, signed with the
// device key, travel together with the signature so the verifier checks exactly what was signed.
import { canonicalJson, type Signer } from "@tessary/protocol";
import { bytesToBase64 } from "../identityKey";
import type { ApprovalResponseFields } from "../room/relayMessages";

export const APPROVAL_PAYLOAD_VERSION = 1;

export type ApprovalDecision = "approve" | "deny";

/** The signed statement. Field order here is irrelevant: canonical JSON sorts the keys. */
export interface ApprovalPayload {
  version: typeof APPROVAL_PAYLOAD_VERSION;
  invocation_id: string;
  caller_user_id: string;
  room_id: string;
  adapter_id: string;
  prompt_sha256: string;
  decision: ApprovalDecision;
  ts: number;
}

/** The exact bytes that get signed: UTF-8 of the payload's canonical JSON. */
export function approvalPayloadBytes(payload: ApprovalPayload): Uint8Array {
  return new TextEncoder().encode(canonicalJson(payload));
}

/** The fields of the `approval-response` frame: the payload's bytes travel with their signature. */
export function signApproval(signer: Signer, publicKey: Uint8Array, payload: ApprovalPayload): ApprovalResponseFields {
  const bytes = approvalPayloadBytes(payload);
  const signature = signer.sign(bytes);
  return {
    invocation_id: payload.invocation_id,
    decision: payload.decision,
    payload_b64: bytesToBase64(bytes),
    signature_b64: bytesToBase64(signature),
    pubkey_b64: bytesToBase64(publicKey),
  };
}
