/*
 * Turns stored users and device keys into JSON, resolves a request's bearer token to its session,
 * and cleans up e-mail addresses for the account handlers. Helpers that refuse do so by throwing
 * api::Error, so a handler can use the returned value without checking it. Optional fields are
 * written as explicit nulls, which keeps the set of keys the same in each answer.
 */
#include "accounts/common.hpp"

#include "util/text.hpp"
#include "util/validation.hpp"

namespace tessary::accounts {

namespace {
nlohmann::json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
// The version in the query changes the address when the version changes, so a cached older picture
// is not reused. Without a version there is no picture address, and the result is null.
nlohmann::json avatar_url(const store::User& u) {
  if (!u.avatar_version) return nullptr;
  return "/avatars/" + u.id + ".png?v=" + std::to_string(*u.avatar_version);
}
}  // namespace

nlohmann::json user_json(const store::User& u) {
  return {{"id", u.id},
          {"email", u.email},
          {"display_name", nullable(u.display_name)},
          {"username", nullable(u.username)},
          {"avatar_url", avatar_url(u)},
          {"email_verified", u.email_verified}};
}

// Leaves out the e-mail address and its verified flag, which user_json includes; keep private
// fields out of this one.
nlohmann::json public_profile_json(const store::User& u) {
  return {{"id", u.id},
          {"username", nullable(u.username)},
          {"display_name", nullable(u.display_name)},
          {"avatar_url", avatar_url(u)}};
}

nlohmann::json pubkey_json(const store::Pubkey& k) {
  return {{"id", k.id},
          {"pubkey_b64", k.pubkey_b64},
          {"device_label", nullable(k.device_label)},
          {"created_at", k.created_at},
          {"revoked_at", k.revoked_at ? nlohmann::json(*k.revoked_at) : nlohmann::json(nullptr)}};
}

store::Session require_session(const api::Request& req, Services& s) {
  if (!req.bearer) throw api::Error{401, "请先登录"};
  auto session = s.session_of(*req.bearer);
  if (!session) throw api::Error{401, "登录已失效，请重新登录"};
  return *session;
}

store::User require_user(const api::Request& req, Services& s) {
  return require_session(req, s).user;
}

// Must stay in step with the handlers: a route that starts hashing or verifying passwords belongs
// in this list.
bool hashes_password(const std::string& method, const std::vector<std::string>& segments) {
  if (method != "POST") return false;
  return api::matches(segments, {"auth", "password", "signup"}) ||
         api::matches(segments, {"auth", "password", "login"}) ||
         api::matches(segments, {"auth", "password", "set"});
}

std::string normalized_email(const std::string& raw) {
  auto email = text::ascii_lower(text::trim(raw));
  if (auto problem = validate::email(email)) throw api::Error{400, *problem};
  return email;
}

}  // namespace tessary::accounts
