// One press of a decision button: check the prompt's digest, get the device key, sign, send.
import type { ApprovalRequest } from "../room/types";
import { ensureIdentityKey } from "../identityKey";
import { approvalResponseMessage } from "../room/relayMessages";
import { promptSha256Hex } from "./promptHash";
import { APPROVAL_PAYLOAD_VERSION, signApproval, type ApprovalDecision } from "./signApproval";

export const HASH_MISMATCH = "prompt hash mismatch (data tampered)";

export interface DecideDeps {
  now?: () => number;
  identity?: typeof ensureIdentityKey;
}

/** Signs and sends the decision; throws (nothing sent) when any step fails. */
export async function decideApproval(
  request: ApprovalRequest,
  decision: ApprovalDecision,
  sendRaw: (text: string) => void,
  { now = Date.now, identity = ensureIdentityKey }: DecideDeps = {},
): Promise<void> {
  // Exact comparison: an upper-case digest is refused like any other mismatch.
  if ((await promptSha256Hex(request.prompt)) !== request.prompt_sha256) throw new Error(HASH_MISMATCH);
  const { signer, publicKey } = await identity();
  const response = signApproval(signer, publicKey, {
    version: APPROVAL_PAYLOAD_VERSION,
    invocation_id: request.invocation_id,
    caller_user_id: request.caller_user_id,
    room_id: request.room_id,
    adapter_id: request.adapter_id,
    prompt_sha256: request.prompt_sha256,
    decision,
    ts: now(),
  });
  sendRaw(approvalResponseMessage(response));
}
