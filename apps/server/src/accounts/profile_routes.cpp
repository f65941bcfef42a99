// Nickname, handle, avatar and public profiles.
#include "accounts/common.hpp"
#include "util/text.hpp"
#include "util/validation.hpp"

namespace tessary::accounts {
namespace {

constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Turns a setter's result into the reply: an empty one means there was no account to update, and
// becomes a 401.
api::Response user_reply(const std::optional<store::User>& user) {
  if (!user) throw api::Error{401, "登录已失效，请重新登录"};
  return {200, {{"user", user_json(*user)}}};
}

}  // namespace

std::optional<api::Response> profile_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "GET" && api::matches(p, {"auth", "users", ":id", "profile"})) {
    auto user = s.accounts.user_by_id(p[2]);
    if (!user) throw api::Error{404, "用户不存在"};
    return api::Response{200, public_profile_json(*user)};
  }
  if (req.method == "GET" && api::matches(p, {"auth", "users", "username-available", ":name"})) {
    // A malformed name is an answer here, 200 with a reason, while the route that sets the name
    // turns the same check into a 400.
    if (auto problem = validate::handle(p[3])) {
      return api::Response{200, {{"available", false}, {"reason", *problem}}};
    }
    if (s.accounts.username_taken(p[3])) {
      return api::Response{200, {{"available", false}, {"reason", "该用户名已被占用"}}};
    }
    return api::Response{200, {{"available", true}}};
  }
  if (req.method == "POST" && api::matches(p, {"auth", "me", "username"})) {
    auto user = require_user(req, s);
    api::JsonBody body(req.body);
    auto name = body.string("username");
    if (auto problem = validate::handle(name)) throw api::Error{400, *problem};
    // An earlier availability answer reserves nothing, so the store's own result decides. Empty is
    // taken as a name in use and must become a 409 before user_reply would make it a 401.
    auto updated = s.accounts.set_username(user.id, name);
    if (!updated) throw api::Error{409, "该用户名已被占用"};
    return user_reply(updated);
  }
  if (req.method == "POST" && api::matches(p, {"auth", "me", "profile"})) {
    auto user = require_user(req, s);
    api::JsonBody body(req.body);
    // The key must be present, so that an omitted field is not taken as a request to clear the
    // name.
    if (!body.has("display_name")) throw api::Error{400, "缺少字段 display_name"};
    auto name = body.optional_string("display_name");
    if (name) {
      *name = text::trim(*name);
      if (auto problem = validate::display_name(*name)) throw api::Error{400, *problem};
      // A name of spaces alone is empty after trimming and is stored as no name.
      if (name->empty()) name.reset();
    }
    return user_reply(s.accounts.set_display_name(user.id, name));
  }
  if (req.method == "POST" && api::matches(p, {"auth", "me", "avatar"})) {
    auto user = require_user(req, s);
    api::JsonBody body(req.body);
    auto url = body.string("data_url");
    if (url.rfind(kPngDataUrlPrefix, 0) != 0) throw api::Error{400, "头像必须是 PNG 图片"};
    auto bytes = text::base64_decode(std::string_view(url).substr(kPngDataUrlPrefix.size()));
    if (!bytes) throw api::Error{400, "头像数据不是有效的 base64"};
    // The limit applies to the decoded bytes, which are about three quarters of the base64 text.
    if (bytes->size() > validate::kMaxAvatarBytes)
      throw api::Error{413, "头像太大，请选择 512 KB 以内的图片"};
    if (!validate::png(*bytes)) throw api::Error{400, "头像不是有效的 PNG 图片"};
    // The image is stored before its version, so the reply does not announce a version whose image
    // is not there yet.
    s.avatars.put(user.id, *bytes);
    // The version grows even when the clock steps back: with an old version of 5000 and a clock at
    // 4000, max(4000, 5001) gives 5001.
    auto version = std::max(now_ms(), user.avatar_version.value_or(0) + 1);
    return user_reply(s.accounts.set_avatar_version(user.id, version));
  }
  if (req.method == "DELETE" && api::matches(p, {"auth", "me", "avatar"})) {
    auto user = require_user(req, s);
    s.avatars.remove(user.id);
    return user_reply(s.accounts.set_avatar_version(user.id, std::nullopt));
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
