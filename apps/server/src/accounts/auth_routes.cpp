// Sign-up, sign-in, e-mailed links, passwords and sessions.
#include "accounts/common.hpp"
#include "util/crypto.hpp"
#include "util/validation.hpp"

namespace tessary::accounts {
namespace {

// 32 random bytes: a session token that cannot be guessed.
constexpr std::size_t kSessionTokenBytes = 32;

api::Response signed_in(Services& s, const store::User& user) {
  auto token = crypto::random_token(kSessionTokenBytes);
  auto now = now_ms();
  s.accounts.create_session(crypto::sha256_hex(token), user.id, now, now + kSessionLifetimeMs);
  return {200, {{"user", user_json(user)}, {"session", token}}};
}

std::string hashed_password(const std::string& password) {
  if (auto problem = validate::password(password)) throw api::Error{400, *problem};
  auto hash = crypto::hash_password(password);
  if (!hash) throw api::Error{500, "服务器暂时无法处理，请稍后再试"};
  return *hash;
}

void mail_link(Services& s, const std::string& email, store::LinkKind kind) {
  auto token = crypto::random_token(kSessionTokenBytes);
  auto now = now_ms();
  s.accounts.create_link(crypto::sha256_hex(token), email, kind, now, now + kLinkLifetimeMs);
  bool sign_in = kind == store::LinkKind::kSignIn;
  std::string link = s.settings.public_url + "/app/#/" +
                     (sign_in ? "auth-success" : "reset-password") + "?session=" + token;
  // The desktop app registers tessary: links and opens the same route in its own window.
  std::string app_link = "tessary://localhost/" + link.substr(link.find('#'));
  std::string subject = sign_in ? "登录 Tessary" : "重置 Tessary 密码";
  std::string body = (sign_in ? "点击链接登录 Tessary（10 分钟内有效，仅可使用一次）：\n"
                              : "点击链接设置新密码（10 分钟内有效，仅可使用一次）：\n") +
                     link + "\n\n已安装 Tessary 桌面端？在桌面端中打开：\n" + app_link + "\n";
  s.mailer->send({email, subject, body, link, app_link});
}

api::Response ok_link_sent() {
  return {200, {{"ok", true}, {"expires_in", kLinkLifetimeMs / 1000}}};
}

}  // namespace

std::optional<api::Response> auth_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "POST" && api::matches(p, {"auth", "magic-link", "request"})) {
    api::JsonBody body(req.body);
    mail_link(s, normalized_email(body.string("email")), store::LinkKind::kSignIn);
    return ok_link_sent();
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "forgot"})) {
    api::JsonBody body(req.body);
    auto email = normalized_email(body.string("email"));
    // The answer is the same whether or not the address has an account.
    if (s.accounts.user_by_email(email)) mail_link(s, email, store::LinkKind::kReset);
    return ok_link_sent();
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "signup"})) {
    api::JsonBody body(req.body);
    auto email = normalized_email(body.string("email"));
    auto hash = hashed_password(body.string("password"));
    auto user = s.accounts.create_user(email, hash, now_ms());
    if (!user) throw api::Error{409, "该邮箱已注册，请直接登录"};
    return signed_in(s, *user);
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "login"})) {
    api::JsonBody body(req.body);
    auto email = normalized_email(body.string("email"));
    auto password = body.string("password");
    auto found = s.accounts.user_by_email(email);
    if (!found || !found->second || !crypto::verify_password(*found->second, password)) {
      throw api::Error{401, "邮箱或密码错误"};
    }
    return signed_in(s, found->first);
  }
  if (req.method == "GET" && api::matches(p, {"auth", "me"})) {
    return api::Response{200, {{"user", user_json(require_user(req, s))}}};
  }
  if (req.method == "POST" && api::matches(p, {"auth", "logout"})) {
    require_user(req, s);
    s.accounts.delete_session(crypto::sha256_hex(*req.bearer));
    return api::Response{200, {{"ok", true}}};
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "set"})) {
    auto user = require_user(req, s);
    api::JsonBody body(req.body);
    s.accounts.set_password(user.id, hashed_password(body.string("password")));
    return api::Response{200, {{"ok", true}}};
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
