// Device public keys: registered by their owner, read by agent hosts to check approvals.
#include "accounts/common.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/validation.hpp"

namespace tessary::accounts {

// The routes under "auth" act on the signed-in user's own keys. The one under "agent" is for a
// host that holds the server's agent token, and it may name any user id.
std::optional<api::Response> key_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "POST" && api::matches(p, {"auth", "me", "pubkey"})) {
    auto user = require_user(req, s);
    api::JsonBody body(req.body);
    auto key = body.string("pubkey_b64");
    // Refused before it is stored, so hosts that later read the list are not handed a malformed
    // key from this route.
    if (!validate::ed25519_pubkey_b64(key)) {
      throw api::Error{400, "公钥必须是 32 字节 Ed25519 公钥的 base64"};
    }
    auto label = body.optional_string("device_label");
    if (label) {
      // The label is optional and kept as sent, without trimming; a label whose length cannot be
      // counted is refused like one that is too long.
      auto chars = text::utf8_length(*label);
      if (!chars || *chars > validate::kMaxDeviceLabelChars) throw api::Error{400, "设备名称过长"};
    }
    // An upsert, so sending a key again is not treated as an error here.
    return api::Response{200, pubkey_json(s.accounts.upsert_pubkey(user.id, key, label, now_ms()))};
  }
  if (req.method == "GET" && api::matches(p, {"auth", "me", "pubkeys"})) {
    auto user = require_user(req, s);
    auto list = nlohmann::json::array();
    for (const auto& k : s.accounts.pubkeys(user.id)) list.push_back(pubkey_json(k));
    return api::Response{200, {{"pubkeys", list}}};
  }
  if (req.method == "DELETE" && api::matches(p, {"auth", "me", "pubkey", ":key"})) {
    auto user = require_user(req, s);
    // The time is passed so that the revocation can be dated; pubkey_json reports it as
    // revoked_at.
    if (!s.accounts.revoke_pubkey(user.id, p[3], now_ms())) throw api::Error{404, "没有这个公钥"};
    return api::Response{200, {{"ok", true}}};
  }
  if (req.method == "GET" && api::matches(p, {"agent", "users", ":id", "pubkeys"})) {
    auto expected = s.settings.effective_agent_token();
    // With no agent token configured each request is refused, even one without a bearer; two
    // missing values never count as a match.
    if (!expected || !req.bearer || !crypto::equal_secret(*req.bearer, *expected)) {
      throw api::Error{401, "Agent 令牌无效"};
    }
    auto list = nlohmann::json::array();
    // Nothing is filtered out here: entries keep their revoked_at field, and a host must look at
    // it before accepting a key.
    for (const auto& k : s.accounts.pubkeys(p[2])) {
      auto j = pubkey_json(k);
      // The record id is removed from the host's view; the key, label and times remain.
      j.erase("id");
      list.push_back(std::move(j));
    }
    return api::Response{200, {{"user_id", p[2]}, {"pubkeys", list}}};
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
