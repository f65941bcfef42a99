/*
 * Asks a caller to approve one prompt and decides whether the answer counts. make_pending records
 * the request and its deadline, and approval_request_frame turns that record into the JSON to
 * send. The reply passes through parse_approval_response into verify_approval, which compares it
 * with the same record, the caller's registered keys and the current time. ReplayGuard is the
 * state shared between verifications, so one guard has to outlive them for a reused signature to
 * be noticed.
 */
#include "approval.h"

#include <sodium.h>

namespace agent_host {

PendingApproval make_pending(std::string invocation_id, std::string caller_user_id,
                             std::string room_id, std::string adapter_id, std::string prompt,
                             int64_t now_ms) {
  PendingApproval p;
  // Hash first: the prompt is moved into the record further down and would be empty by then.
  p.prompt_sha256 = sha256_hex(prompt);
  p.invocation_id = std::move(invocation_id);
  p.caller_user_id = std::move(caller_user_id);
  p.room_id = std::move(room_id);
  p.adapter_id = std::move(adapter_id);
  p.prompt = std::move(prompt);
  p.created_ms = now_ms;
  // With now_ms = 1,000,000 the deadline is 1,300,000, five minutes later.
  p.expires_at = now_ms + APPROVAL_TTL_MS;
  return p;
}

nlohmann::json approval_request_frame(const PendingApproval& p) {
  return {{"kind", "approval-request"},         {"invocation_id", p.invocation_id},
          {"caller_user_id", p.caller_user_id}, {"room_id", p.room_id},
          {"adapter_id", p.adapter_id},         {"prompt", p.prompt},
          {"prompt_sha256", p.prompt_sha256},   {"expires_at", p.expires_at}};
}

std::optional<ApprovalResponse> parse_approval_response(const nlohmann::json& f) {
  ApprovalResponse r;
  for (auto [key, out] : {std::pair{"invocation_id", &r.invocation_id},
                          {"decision", &r.decision},
                          {"payload_b64", &r.payload_b64},
                          {"signature_b64", &r.signature_b64},
                          {"pubkey_b64", &r.pubkey_b64}}) {
    // On a frame that is no object, find returns end(), so a list or null is refused here without
    // an exception.
    auto it = f.find(key);
    if (it == f.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return r;
}

bool ReplayGuard::seen(const std::string& signature, int64_t now_ms) {
  // Expired entries are dropped on each lookup, which keeps the map from growing; erase hands back
  // the next iterator, so the loop survives the removal.
  for (auto it = used_.begin(); it != used_.end();)
    it = it->second < now_ms ? used_.erase(it) : std::next(it);
  return used_.count(signature) > 0;
}

void ReplayGuard::remember(const std::string& signature, int64_t keep_until_ms) {
  used_[signature] = keep_until_ms;
}

ApprovalVerdict verify_approval(const PendingApproval& pending, const ApprovalResponse& response,
                                const std::optional<std::string>& proven_sender,
                                const std::vector<KeyRecord>& caller_keys, int64_t now_ms,
                                const SignatureCheck& check, ReplayGuard& replay) {
  auto refuse = [](std::string why) { return ApprovalVerdict{false, {}, std::move(why)}; };
  // An unproven sender is refused just like a wrong one.
  if (!proven_sender || *proven_sender != pending.caller_user_id)
    return refuse("the response does not come from the caller's signed-in account");
  if (response.invocation_id != pending.invocation_id)
    return refuse("the response names another invocation");
  if (now_ms > pending.expires_at) return refuse("the approval request has expired");

  auto payload = base64_decode(response.payload_b64);
  auto signature = base64_decode(response.signature_b64);
  auto pubkey = base64_decode(response.pubkey_b64);
  // The null tests must precede the size tests, which dereference the optionals.
  if (!payload || !signature || !pubkey || pubkey->size() != 32 || signature->size() != 64)
    return refuse("the response is not well-formed base64 of a key and a signature");

  bool registered = false;
  for (const KeyRecord& k : caller_keys) {
    auto key = base64_decode(k.pubkey_b64);
    // Keys are compared as decoded bytes, and a record that does not decode is skipped. The loop
    // runs on after a match, so a revoked duplicate wins whatever the order of the records.
    if (key && *key == *pubkey) {
      if (k.revoked) return refuse("the signing key has been revoked");
      registered = true;
    }
  }
  if (!registered) return refuse("the signing key is not registered to the caller");
  // The check covers the decoded payload bytes, and nothing in them is parsed until it passes.
  if (!check(*pubkey, *payload, *signature)) return refuse("the signature does not verify");

  // With exceptions off, broken JSON gives a discarded value, which is_object rejects.
  const nlohmann::json p = nlohmann::json::parse(*payload, nullptr, false);
  if (!p.is_object()) return refuse("the signed payload is not a JSON object");
  auto text_is = [&](const char* key, const std::string& want) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() && it->get<std::string>() == want;
  };
  auto version = p.find("version");
  if (version == p.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
    return refuse("the signed payload has an unknown version");
  if (!text_is("invocation_id", pending.invocation_id) ||
      !text_is("caller_user_id", pending.caller_user_id) || !text_is("room_id", pending.room_id) ||
      !text_is("adapter_id", pending.adapter_id))
    return refuse("the signed payload does not match the request");
  // Hashed afresh from the prompt held here, not read from the stored prompt_sha256.
  if (!text_is("prompt_sha256", sha256_hex(pending.prompt)))
    return refuse("the signed prompt hash does not match the prompt");
  auto decision = p.find("decision");
  if (decision == p.end() || !decision->is_string() ||
      (*decision != "approve" && *decision != "deny") || *decision != response.decision)
    return refuse("the signed decision is missing or differs from the response");
  auto ts = p.find("ts");
  if (ts == p.end() || !ts->is_number_integer()) return refuse("the signed payload has no time");
  const int64_t t = ts->get<int64_t>();
  // For a request made at 1,000,000 and checked at 1,100,000, signed times from 970,000 to
  // 1,130,000 pass.
  if (t < pending.created_ms - APPROVAL_CLOCK_SKEW_MS || t > now_ms + APPROVAL_CLOCK_SKEW_MS ||
      t > pending.expires_at + APPROVAL_CLOCK_SKEW_MS)
    return refuse("the signed time is not fresh");
  // Tested last, so a refused response leaves no entry behind.
  if (replay.seen(*signature, now_ms)) return refuse("this response was used before");
  replay.remember(*signature, pending.expires_at + APPROVAL_CLOCK_SKEW_MS);
  // Accepted means the answer is genuine, not that it is a yes: a signed "deny" also lands here,
  // so callers must read the decision.
  return {true, decision->get<std::string>(), {}};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::optional<std::string> base64_decode(std::string_view b64) {
  // Four characters give at most three bytes; the extra 3 leaves room for a cut-off group. "QUJD"
  // gets 6 bytes and shrinks to 3.
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character without failing, so the end
  // comparison is what rejects trailing text. Empty input decodes to an empty string, not to
  // nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                        b64.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The encoded length counts a NUL: three bytes need 5 here, and 4 remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace agent_host
