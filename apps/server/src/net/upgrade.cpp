/*
 * Turns a WebSocket upgrade request into either the data its session starts from or a refusal with
 * an HTTP status and message. Both entry points run their check inside a wrapper that maps a
 * database outage to a 503 refusal. Each check tests the origin first, then the request's own
 * fields, and reaches for stored accounts or tokens only after those pass. A relay client that
 * fails admission is not refused here: its join is returned with admitted false, and the session
 * closes the socket with a code the client can read.
 */
#include "net/upgrade.hpp"

#include <charconv>

#include "http/api.hpp"
#include "http/cors.hpp"
#include "relay/admission.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/validation.hpp"

namespace tessary::net {
namespace {

using http::bhttp::status;

// Browsers do not apply CORS to WebSockets, so the upgrade checks the origin
// itself; native programs send no Origin and are let in.
std::optional<Refusal> check_origin(const http::Request& req, const Settings& s) {
  auto origin = req[http::bhttp::field::origin];
  if (!origin.empty() && !http::origin_allowed(origin, s)) {
    return Refusal{status::forbidden, "不允许的来源"};
  }
  return std::nullopt;
}

// A check that needs the accounts database refuses with 503 while it is unavailable, instead
// of failing the event loop that runs it.
template <typename Check>
auto unless_unavailable(Check check) -> decltype(check()) {
  try {
    return check();
  } catch (const store::DbError& e) {
    // Only an outage or a retryable fault becomes a refusal; any other database error still
    // propagates to the caller.
    if (e.fault != store::DbFault::kUnavailable && e.fault != store::DbFault::kRetry) throw;
    return Refusal{status::service_unavailable, "服务暂时不可用，请稍后再试"};
  }
}

std::variant<RelayJoin, Refusal> relay_upgrade(const http::Request& req, Services& s) {
  if (auto refused = check_origin(req, s.settings)) return *refused;
  auto target = text::split_target(req.target());
  auto query = text::parse_query(target.query);
  if (!query) return Refusal{status::bad_request, "请求地址无效"};
  RelayJoin join;
  auto room = query->find("room");
  auto device = query->find("device");
  if (room == query->end() || !validate::wire_id(room->second)) {
    return Refusal{status::bad_request, "缺少或无效的 room 参数"};
  }
  if (device == query->end() || !validate::wire_id(device->second)) {
    return Refusal{status::bad_request, "缺少或无效的 device 参数"};
  }
  // Only an id that is proven below may look like an account's.
  if (device->second.rfind("usr_", 0) != 0 && !validate::anonymous_device_id(device->second)) {
    return Refusal{status::bad_request, "device 参数不能像账号 id，也不能含空白或不可见字符"};
  }
  join.room = room->second;
  join.device = device->second;
  if (auto since = query->find("since"); since != query->end()) {
    std::int64_t v = 0;
    const auto& t = since->second;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // All three tests are needed: "12x" parses as 12 but stops before the end, an empty value sets
    // ec, and "-1" parses cleanly yet is negative.
    if (ec != std::errc{} || p != t.data() + t.size() || v < 0) {
      return Refusal{status::bad_request, "since 必须是非负整数"};
    }
    join.since = v;
  }
  std::optional<std::string> token;
  // Browsers cannot set an Authorization header on a WebSocket, so the credential travels as one
  // more offered subprotocol. Unknown items are skipped, and if several bearer items are offered
  // the last one counts.
  std::string_view offered = req[http::bhttp::field::sec_websocket_protocol];
  while (!offered.empty()) {
    auto comma = offered.find(',');
    auto item = text::trim(offered.substr(0, comma));
    offered = comma == std::string_view::npos ? std::string_view{} : offered.substr(comma + 1);
    if (item == kSubprotocol) {
      join.answer_subprotocol = true;
    } else if (item == kEnvelopeSubprotocol) {
      join.envelope = true;
    } else if (item.rfind(kBearerSubprotocolPrefix, 0) == 0) {
      token = text::base64url_decode(
          std::string_view(item).substr(std::string_view(kBearerSubprotocolPrefix).size()));
      // A malformed credential refuses the upgrade even when the device is anonymous and would not
      // have needed one.
      if (!token) return Refusal{status::unauthorized, "身份凭证格式无效"};
    }
  }
  if (join.device.rfind("usr_", 0) == 0) {
    // An account id is only taken from someone who holds that account's session.
    if (!token) return Refusal{status::unauthorized, "账号身份需要登录凭证"};
    auto user = s.authenticate(*token);
    // A valid session is not enough: it must belong to the very account named as device, or one
    // user could join under another's id.
    if (!user || user->id != join.device)
      return Refusal{status::unauthorized, "登录凭证无效或不属于该账号"};
    join.proven = true;
    join.account = user->id;
  }
  // For an anonymous device the account is still empty here, so admission is decided without one.
  join.admitted = relay::admit(s.memberships, join.room, relay::Entrant{join.account}, now_ms());
  return join;
}

std::variant<AgentAuth, Refusal> agent_upgrade(const http::Request& req, Services& s) {
  if (auto refused = check_origin(req, s.settings)) return *refused;
  auto given = api::bearer_token(req[http::bhttp::field::authorization]);
  if (!given) return Refusal{status::unauthorized, "Agent 令牌无效"};
  auto expected = s.settings.effective_agent_token();
  // A match with the operator's token leaves the account empty. With no such token configured, or
  // no match, the credential is tried as an account's token, looked up by its SHA-256 hash.
  if (expected && crypto::equal_secret(*given, *expected)) return AgentAuth{};
  if (auto account = s.agent_tokens.use(crypto::sha256_hex(*given), now_ms())) {
    return AgentAuth{*account};
  }
  return Refusal{status::unauthorized, "Agent 令牌无效"};
}

}  // namespace

std::variant<RelayJoin, Refusal> check_relay_upgrade(const http::Request& req, Services& s) {
  return unless_unavailable([&] { return relay_upgrade(req, s); });
}

std::variant<AgentAuth, Refusal> check_agent_upgrade(const http::Request& req, Services& s) {
  return unless_unavailable([&] { return agent_upgrade(req, s); });
}

}  // namespace tessary::net
