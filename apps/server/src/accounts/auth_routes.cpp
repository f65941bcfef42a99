// Sign-up, sign-in, e-mailed links, passwords and sessions.
#include "accounts/common.hpp"
#include "accounts/limits.hpp"
#include "util/crypto.hpp"
#include "util/validation.hpp"

namespace tessary::accounts {
namespace {

// 32 random bytes: a session or link token that cannot be guessed.
constexpr std::size_t kTokenBytes = 32;

// The last field is the wait in whole seconds, rounded up so that a client never retries early: 1
// ms gives 1, and 1500 ms gives 2499 / 1000 = 2.
api::Error too_many(std::int64_t wait_ms, const std::string& what) {
  return api::Error{429, what + "，请 " + wait_text(wait_ms) + "后再试", (wait_ms + 999) / 1000};
}

// Shared end of password login and sign-up. The client gets the plain token and the store its
// SHA-256, so a later request is matched by hashing the bearer again. Creation and expiry come
// from one clock reading, which makes the lifetime exact.
api::Response signed_in(Services& s, const store::User& user) {
  auto token = crypto::random_token(kTokenBytes);
  auto now = now_ms();
  s.accounts.create_session(crypto::sha256_hex(token), user.id, now, now + kSessionLifetimeMs);
  return {200, {{"user", user_json(user)}, {"session", token}}};
}

void check_password_rule(const std::string& password) {
  if (auto problem = validate::password(password)) throw api::Error{400, *problem};
}

// Enforces the password rule before the costly hash. An empty result from the hasher is a server
// failure, hence 500 and not 400.
std::string hashed_password(const std::string& password) {
  check_password_rule(password);
  auto hash = crypto::hash_password(password);
  if (!hash) throw api::Error{500, "服务器暂时无法处理，请稍后再试"};
  return *hash;
}

// Counted whether or not the address has an account, so the refusal tells nothing about
// accounts. Every route that mails takes its turn here.
void take_mail_turn(Services& s, const api::Request& req, const std::string& email) {
  // A zero wait both permits the mail and counts it, so this must run once per request and before
  // mail_link.
  if (auto wait = s.mail_limits.take(req.client_ip, email, now_ms())) {
    throw too_many(wait, "邮件发送过于频繁");
  }
}

// Stores the hash of a fresh token, then mails the token itself in two forms of the same link. The
// record is created before the mail goes out, so the link is already known when the recipient
// opens it.
void mail_link(Services& s, const std::string& email, store::LinkKind kind) {
  auto token = crypto::random_token(kTokenBytes);
  auto now = now_ms();
  s.accounts.create_link(crypto::sha256_hex(token), email, kind, now, now + kLinkLifetimeMs);
  bool sign_in = kind == store::LinkKind::kSignIn;
  std::string link = s.settings.public_url + "/app/#/" +
                     (sign_in ? "auth-success" : "reset-password") + "?session=" + token;
  // The desktop app registers tessary: links and opens the same route in its own window.
  std::string app_link = "tessary://localhost/" + link.substr(link.find('#'));
  std::string subject = sign_in ? "登录 Tessary" : "重置 Tessary 密码";
  // The ten minutes are written into the text, not computed from kLinkLifetimeMs; change the two
  // together.
  std::string body = (sign_in ? "点击链接登录 Tessary（10 分钟内有效，仅可使用一次）：\n"
                              : "点击链接设置新密码（10 分钟内有效，仅可使用一次）：\n") +
                     link + "\n\n已安装 Tessary 桌面端？在桌面端中打开：\n" + app_link + "\n";
  s.mailer->send({email, subject, body, link, app_link});
}

// One answer for both mail routes, so it cannot depend on whether a mail was sent. The lifetime is
// turned from milliseconds into seconds.
api::Response ok_link_sent() {
  return {200, {{"ok", true}, {"expires_in", kLinkLifetimeMs / 1000}}};
}

// Trades a mailed link for a session. The session token is made before the link is known to be
// good because use_link takes both hashes in one call; on a refusal the new token is simply
// dropped.
api::Response exchange_link(const api::Request& req, Services& s) {
  api::JsonBody body(req.body);
  auto link = body.string("token");
  auto session = crypto::random_token(kTokenBytes);
  auto now = now_ms();
  auto used = s.accounts.use_link(crypto::sha256_hex(link), crypto::sha256_hex(session), now,
                                  now + kSessionLifetimeMs);
  // Each problem but kNone throws, so the code below may dereference used.user. An unknown link is
  // a 404; one that was used or has expired is a 410.
  switch (used.problem) {
    case store::LinkProblem::kNone:
      break;
    case store::LinkProblem::kUnknown:
      throw api::Error{404, "链接无效，请重新申请"};
    case store::LinkProblem::kUsed:
      throw api::Error{410, "该链接已使用过，请重新申请"};
    case store::LinkProblem::kExpired:
      throw api::Error{410, "链接已过期，请重新申请"};
  }
  // Whoever held the account before its address was proven is no longer in those rooms.
  for (const auto& room : used.rooms_left) s.rooms.evict(room, used.user->id);
  return {200,
          {{"user", user_json(*used.user)},
           {"session", session},
           {"kind", used.kind == store::LinkKind::kReset ? "reset" : "signin"}}};
}

// Checks the locks first, then the password, then records the outcome. A locked account or client
// address is turned away before the lookup and the expensive hash.
api::Response password_login(const api::Request& req, Services& s) {
  api::JsonBody body(req.body);
  auto email = normalized_email(body.string("email"));
  auto password = body.string("password");
  auto now = now_ms();
  // Both locks must have run out, so the longer one counts: 4000 ms on the account and 1000 ms on
  // the client address give a wait of 4000 ms.
  auto wait =
      std::max(s.login_by_account.wait_ms(email, now), s.login_by_ip.wait_ms(req.client_ip, now));
  if (wait > 0) throw too_many(wait, "登录尝试过多");
  auto found = s.accounts.user_by_email(email);
  // Two separate absences are folded together here: no such account, or an account that has no
  // password hash.
  bool has_password = found && found->second;
  // Unknown addresses and accounts without a password cost the same hash as a real check.
  bool match =
      crypto::verify_password(has_password ? *found->second : s.dummy_password_hash, password) &&
      has_password;
  if (!match) {
    // The clock is read again because verifying takes time; a lock then runs from the end of the
    // check and not from its start.
    s.login_by_account.failed(email, now_ms());
    s.login_by_ip.failed(req.client_ip, now_ms());
    throw api::Error{401, "邮箱或密码错误"};
  }
  // Just the account's failures are cleared. The client address keeps its count, so signing in to
  // one account does not wipe out failed guesses at others.
  s.login_by_account.succeeded(email);
  return signed_in(s, found->first);
}

// Creates an account with a password and signs it in at once, without waiting for a mailed link.
api::Response password_signup(const api::Request& req, Services& s) {
  api::JsonBody body(req.body);
  auto email = normalized_email(body.string("email"));
  auto password = body.string("password");
  // Looked at before hashing, so a locked client address costs no hash. In this function the count
  // grows only when an address is already taken.
  if (auto wait = s.signup_by_ip.wait_ms(req.client_ip, now_ms())) {
    throw too_many(wait, "注册尝试过多");
  }
  auto hash = hashed_password(password);
  // There is no lookup beforehand: an empty result from the store is what signals a taken address.
  auto user = s.accounts.create_user(email, hash, now_ms());
  if (!user) {
    // The refusal names a taken address; counting refusals keeps that from becoming a lookup.
    s.signup_by_ip.failed(req.client_ip, now_ms());
    throw api::Error{409, "该邮箱已注册，请直接登录"};
  }
  return signed_in(s, *user);
}

// Sets a first password or replaces one. The current password is asked for unless the account has
// none or the session comes from a recent reset link.
api::Response password_set(const api::Request& req, Services& s) {
  auto session = require_session(req, s);
  api::JsonBody body(req.body);
  auto password = body.string("password");
  auto current = body.optional_string("current_password");
  // hashed_password repeats this check, but doing it here turns away an unfit new password before
  // the current one is verified, so it costs no hash and no counted failure.
  check_password_rule(password);
  auto now = now_ms();
  auto existing = s.accounts.password_hash(session.user.id);
  // A reset link proves the mailbox; for a while its session may choose a password freely.
  bool reset_grant = session.from_reset && now - session.created_at < kLinkLifetimeMs;
  // An account without a password, such as one that signs in by mailed links, gets its first one
  // without being asked for a current one.
  if (existing && !reset_grant) {
    if (!current || current->empty()) throw api::Error{400, "请输入当前密码"};
    const auto& key = session.user.email;
    // This is the limiter that login uses, so wrong guesses here and there add up for an account,
    // and a lock earned in one place holds in the other.
    if (auto wait = s.login_by_account.wait_ms(key, now)) throw too_many(wait, "尝试次数过多");
    if (!crypto::verify_password(*existing, *current)) {
      s.login_by_account.failed(key, now_ms());
      throw api::Error{403, "当前密码不正确"};
    }
  }
  // The bearer can be dereferenced because require_session has already thrown if it was missing.
  // Its hash names the session making the change.
  s.accounts.replace_password(session.user.id, hashed_password(password),
                              crypto::sha256_hex(*req.bearer));
  return {200, {{"ok", true}}};
}

}  // namespace

std::optional<api::Response> auth_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "POST" && api::matches(p, {"auth", "magic-link", "request"})) {
    api::JsonBody body(req.body);
    auto email = normalized_email(body.string("email"));
    // The turn is taken before anything is stored or sent, so a refused request leaves no link
    // behind.
    take_mail_turn(s, req, email);
    mail_link(s, email, store::LinkKind::kSignIn);
    return ok_link_sent();
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "forgot"})) {
    api::JsonBody body(req.body);
    auto email = normalized_email(body.string("email"));
    take_mail_turn(s, req, email);
    // The answer is the same whether or not the address has an account.
    if (s.accounts.user_by_email(email)) mail_link(s, email, store::LinkKind::kReset);
    return ok_link_sent();
  }
  if (req.method == "POST" && api::matches(p, {"auth", "link", "exchange"})) {
    return exchange_link(req, s);
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "signup"})) {
    return password_signup(req, s);
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "login"})) {
    return password_login(req, s);
  }
  if (req.method == "GET" && api::matches(p, {"auth", "me"})) {
    return api::Response{200, {{"user", user_json(require_user(req, s))}}};
  }
  if (req.method == "POST" && api::matches(p, {"auth", "logout"})) {
    // Called for its refusal, not its result: it throws 401 without a valid session, which also
    // guarantees that the bearer read next is present.
    require_user(req, s);
    s.accounts.delete_session(crypto::sha256_hex(*req.bearer));
    return api::Response{200, {{"ok", true}}};
  }
  if (req.method == "POST" && api::matches(p, {"auth", "password", "set"})) {
    return password_set(req, s);
  }
  // An empty result means that no route here matched; refusals are thrown instead.
  return std::nullopt;
}

}  // namespace tessary::accounts
