// Signed approvals: what the agent host asks its caller, and the checks an answer must pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_host {

// How long a caller has to answer; long enough to read a prompt and decide.
constexpr int64_t APPROVAL_TTL_MS = 5 * 60 * 1000;
// Clocks of the caller's device and this machine may disagree by this much.
constexpr int64_t APPROVAL_CLOCK_SKEW_MS = 30 * 1000;

struct PendingApproval {
  std::string invocation_id;
  std::string caller_user_id;
  std::string room_id;
  std::string adapter_id;
  std::string prompt;
  std::string prompt_sha256;
  int64_t created_ms = 0;
  int64_t expires_at = 0;
};

PendingApproval make_pending(std::string invocation_id, std::string caller_user_id,
                             std::string room_id, std::string adapter_id, std::string prompt,
                             int64_t now_ms);
nlohmann::json approval_request_frame(const PendingApproval& p);

struct ApprovalResponse {
  std::string invocation_id;
  std::string decision;
  std::string payload_b64;
  std::string signature_b64;
  std::string pubkey_b64;
};
// Nothing when the frame lacks a field or a field is not a text.
std::optional<ApprovalResponse> parse_approval_response(const nlohmann::json& frame);

struct KeyRecord {
  std::string pubkey_b64;
  bool revoked = false;
};

using SignatureCheck = std::function<bool(std::string_view pubkey, std::string_view message,
                                          std::string_view signature)>;

// Signatures already accepted; each is kept until its payload could no longer be fresh.
class ReplayGuard {
 public:
  bool seen(const std::string& signature, int64_t now_ms);
  void remember(const std::string& signature, int64_t keep_until_ms);

 private:
  std::map<std::string, int64_t> used_;
};

struct ApprovalVerdict {
  bool accepted = false;
  std::string decision;  // "approve" or "deny" when accepted
  std::string reason;    // why it was refused, in plain words
};

// `proven_sender` is the account the relay proved for the sender of the response, if any.
ApprovalVerdict verify_approval(const PendingApproval& pending, const ApprovalResponse& response,
                                const std::optional<std::string>& proven_sender,
                                const std::vector<KeyRecord>& caller_keys, int64_t now_ms,
                                const SignatureCheck& check, ReplayGuard& replay);

std::string sha256_hex(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view b64);
std::string base64_encode(std::string_view bytes);

}  // namespace agent_host
