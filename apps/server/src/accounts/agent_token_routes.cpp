// Agent tokens bound to the signed-in account: create (shown once), list, revoke.
#include "accounts/common.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tessary::accounts {
namespace {

// 32 random bytes, like a session token; the prefix tells it apart in a config file.
constexpr std::size_t kAgentTokenBytes = 32;
constexpr const char* kAgentTokenPrefix = "tat_";
constexpr std::size_t kAgentTokenIdChars = 16;
// Measured in characters, not bytes: 64 Chinese characters take 192 bytes in UTF-8 and still pass.
constexpr std::size_t kMaxLabelChars = 64;
constexpr const char* kDefaultLabel = "Agent Host";

// Carries neither the token nor its hash, so the list route cannot reveal one; create adds the
// plain token to its own answer afterwards.
nlohmann::json token_json(const store::AgentToken& t) {
  return {
      {"id", t.id},
      {"label", t.label},
      {"created_at", t.created_at},
      {"last_used_at", t.last_used_at ? nlohmann::json(*t.last_used_at) : nlohmann::json(nullptr)}};
}

api::Response create(const api::Request& req, Services& s) {
  auto user = require_user(req, s);
  std::string label = kDefaultLabel;
  // A body is optional: with none, or with no label in it, the default label stands.
  if (!req.body.empty()) {
    if (auto given = api::JsonBody(req.body).optional_string("label")) {
      auto trimmed = text::trim(*given);
      auto chars = text::utf8_length(trimmed);
      // A missing length is refused with the same 400 as a label that is too long.
      if (!chars || *chars > kMaxLabelChars) throw api::Error{400, "名称过长（最多 64 个字符）"};
      // A label of nothing but spaces trims to empty and keeps the default.
      if (!trimmed.empty()) label = trimmed;
    }
  }
  auto token = kAgentTokenPrefix + crypto::random_token(kAgentTokenBytes);
  store::AgentToken record{"agt_" + crypto::random_id(kAgentTokenIdChars), label, now_ms(),
                           std::nullopt};
  // The store receives just the SHA-256 of the token. The hash covers the prefix too, so a lookup
  // must hash the whole "tat_..." string.
  s.agent_tokens.create(user.id, record, crypto::sha256_hex(token));
  auto body = token_json(record);
  body["token"] = token;
  return {200, body};
}

}  // namespace

std::optional<api::Response> agent_token_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "POST" && api::matches(p, {"auth", "agent-tokens"})) return create(req, s);
  if (req.method == "GET" && api::matches(p, {"auth", "agent-tokens"})) {
    auto user = require_user(req, s);
    auto list = nlohmann::json::array();
    for (const auto& t : s.agent_tokens.list(user.id)) list.push_back(token_json(t));
    return api::Response{200, {{"tokens", list}}};
  }
  if (req.method == "DELETE" && api::matches(p, {"auth", "agent-tokens", ":id"})) {
    auto user = require_user(req, s);
    // The account id goes along with the token id, and a false result becomes a 404.
    if (!s.agent_tokens.revoke(user.id, p[2])) throw api::Error{404, "没有这个 Agent 令牌"};
    return api::Response{200, {{"ok", true}, {"id", p[2]}}};
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
