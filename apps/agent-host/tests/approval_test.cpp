/*
 * Tests the approval request frame, the verification of signed answers and the handling of
 * malformed fields. The verification tests sign a JSON payload with a generated key pair and hand
 * the response to check, which adds the pending request, the replay guard and the real
 * verify_ed25519. Time is passed in as a number, so expiry and freshness do not depend on the wall
 * clock.
 */
#include "approval.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "signature.h"

namespace agent_host {
namespace {

constexpr int64_t NOW = 1'765'760'000'000;

struct Device {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Device() { crypto_sign_keypair(pk, sk); }
  std::string pubkey_b64() const {
    return base64_encode({reinterpret_cast<const char*>(pk), sizeof pk});
  }
  // The response carries the exact bytes that were signed. Its invocation_id and decision are
  // copies outside the signature, so a test can change them without spoiling it.
  ApprovalResponse sign(const nlohmann::json& payload) const {
    const std::string bytes = payload.dump();  // sorted keys, no white space
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), sk);
    return {payload.value("invocation_id", ""), payload.value("decision", ""), base64_encode(bytes),
            base64_encode({reinterpret_cast<const char*>(sig), sizeof sig}), pubkey_b64()};
  }
};

class ApprovalTest : public ::testing::Test {
 protected:
  ApprovalTest()
      : pending_(make_pending("inv_1", "usr_a", "ai-pair", "claude", "claude -p 'fix 中文'",
                              NOW - 1000)) {}

  // Agrees with pending_ on adapter, caller, invocation, prompt hash and room, so a test that
  // alters one value knows which check should refuse it.
  nlohmann::json payload(const std::string& decision = "approve") const {
    return {{"adapter_id", "claude"},
            {"caller_user_id", "usr_a"},
            {"decision", decision},
            {"invocation_id", "inv_1"},
            {"prompt_sha256", pending_.prompt_sha256},
            {"room_id", "ai-pair"},
            {"ts", NOW},
            {"version", 1}};
  }

  // Calls within one test share replay_, so an accepted response affects later ones; gtest builds
  // a new fixture, and with it a new guard, for each test.
  ApprovalVerdict check(const ApprovalResponse& r, std::vector<KeyRecord> keys,
                        std::optional<std::string> sender = "usr_a", int64_t now = NOW) {
    return verify_approval(pending_, r, sender, keys, now, verify_ed25519, replay_);
  }

  PendingApproval pending_;
  ReplayGuard replay_;
  Device device_, other_;
};

TEST_F(ApprovalTest, RequestCarriesPromptHashAndExpiry) {
  const auto f = approval_request_frame(pending_);
  EXPECT_EQ(f["kind"], "approval-request");
  EXPECT_EQ(f["prompt_sha256"], sha256_hex("claude -p 'fix 中文'"));
  EXPECT_EQ(f["prompt_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(f["expires_at"], NOW - 1000 + APPROVAL_TTL_MS);
  // The prompt hash above is compared with the output of the same function, so only this known
  // digest would expose a wrong hash or hex format.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ApprovalTest, GoodSignatureFromTheCallersKeyIsAcceptedOnce) {
  // A signed denial is used here to show that accepted means the answer is genuine, not that the
  // run may go ahead; the choice itself is in decision.
  const auto r = device_.sign(payload("deny"));
  const auto v = check(r, {{device_.pubkey_b64(), false}});
  EXPECT_TRUE(v.accepted) << v.reason;
  EXPECT_EQ(v.decision, "deny");
  const auto again = check(r, {{device_.pubkey_b64(), false}});
  EXPECT_FALSE(again.accepted);
  EXPECT_EQ(again.reason, "this response was used before");
}

TEST_F(ApprovalTest, RefusalsNameTheirReason) {
  const KeyRecord mine{device_.pubkey_b64(), false};
  auto tampered = device_.sign(payload());
  {
    auto bytes = *base64_decode(tampered.payload_b64);
    // The new name has the same length and leaves the JSON well formed. The room no longer matches
    // either, so the expected reason also shows that the signature failure is reported first.
    bytes.replace(bytes.find("ai-pair"), 7, "ai-pain");
    tampered.payload_b64 = base64_encode(bytes);
  }
  auto wrong_hash = payload();
  wrong_hash["prompt_sha256"] = sha256_hex("rm -rf /");
  auto other_room = payload();
  other_room["room_id"] = "default";
  auto stale = payload();
  // One millisecond outside the window. The lower limit counts from the request's creation at NOW
  // - 1000, the upper one from the current time, hence the different sums here and in the future
  // case.
  stale["ts"] = NOW - 1000 - APPROVAL_CLOCK_SKEW_MS - 1;
  auto future = payload();
  future["ts"] = NOW + APPROVAL_CLOCK_SKEW_MS + 1;
  auto v2 = payload();
  v2["version"] = 2;
  auto mixed = device_.sign(payload("deny"));
  // Changed after signing: the signed payload still says deny, so the signature is good and only
  // the comparison of the two decisions can refuse it.
  mixed.decision = "approve";

  struct Case {
    const char* name;
    ApprovalResponse response;
    std::vector<KeyRecord> keys;
    std::optional<std::string> sender;
    int64_t now;
    const char* reason;
  } cases[] = {
      {"wrong key", other_.sign(payload()), {mine}, "usr_a", NOW, "not registered to the caller"},
      {"revoked key",
       device_.sign(payload()),
       {{device_.pubkey_b64(), true}},
       "usr_a",
       NOW,
       "revoked"},
      {"tampered payload", tampered, {mine}, "usr_a", NOW, "signature does not verify"},
      {"mismatched hash", device_.sign(wrong_hash), {mine}, "usr_a", NOW, "prompt hash"},
      {"other room", device_.sign(other_room), {mine}, "usr_a", NOW, "does not match the request"},
      {"expired", device_.sign(payload()), {mine}, "usr_a", pending_.expires_at + 1, "expired"},
      {"stale ts", device_.sign(stale), {mine}, "usr_a", NOW, "not fresh"},
      {"future ts", device_.sign(future), {mine}, "usr_a", NOW, "not fresh"},
      {"version", device_.sign(v2), {mine}, "usr_a", NOW, "version"},
      {"decision differs", mixed, {mine}, "usr_a", NOW, "decision"},
      {"anonymous sender", device_.sign(payload()), {mine}, std::nullopt, NOW, "signed-in"},
      {"another account", device_.sign(payload()), {mine}, "usr_b", NOW, "signed-in"},
  };
  for (const Case& c : cases) {
    const auto v = check(c.response, c.keys, c.sender, c.now);
    EXPECT_FALSE(v.accepted) << c.name;
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << c.name << ": " << v.reason;
  }
  // None of the refusals used up the request: the genuine answer still passes.
  EXPECT_TRUE(check(device_.sign(payload()), {mine}).accepted);
}

TEST_F(ApprovalTest, MalformedFieldsAreRefusedNotThrown) {
  auto r = device_.sign(payload());
  r.signature_b64 = "!!";
  EXPECT_FALSE(check(r, {{device_.pubkey_b64(), false}}).accepted);
  EXPECT_FALSE(parse_approval_response(nlohmann::json{{"invocation_id", 3}}));
  // Three characters without padding are refused, while "aGk=" is a full group of four and decodes
  // to two bytes.
  EXPECT_FALSE(base64_decode("abc"));
  EXPECT_EQ(base64_decode("aGk="), "hi");
}

}  // namespace
}  // namespace agent_host
