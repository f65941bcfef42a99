// Invitations: create, list, revoke, see who joined, preview and redeem.
#include "accounts/common.hpp"
#include "relay/admission.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/validation.hpp"

namespace tessary::accounts {
namespace {

// 16 random bytes: unguessable and still a short link.
constexpr std::size_t kInviteTokenBytes = 16;
// The client offers 1, 7 and 30 days; a week is its default.
constexpr std::int64_t kDefaultTtlSeconds = 7 * 86400;
// An invitation should not outlive a season; one minute is the shortest useful.
constexpr std::int64_t kMinTtlSeconds = 60;
constexpr std::int64_t kMaxTtlSeconds = 365 * 86400;
constexpr std::int64_t kDefaultMaxUses = 1;
// The upper bound for a counted invitation; unlimited ones use -1 and bypass it.
constexpr std::int64_t kMaxMaxUses = 100000;
// The client's note field holds 64 characters; a little room for other clients.
constexpr std::size_t kMaxNoteChars = 200;

nlohmann::json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The token follows the '#', so a browser opening the link does not send it with the page request.
std::string invite_url(const Services& s, const std::string& token) {
  return s.settings.public_url + "/app/#/invite/" + token;
}

// The text shown when redeeming fails. The switch has no default, so a compiler can warn when a
// new problem is added without a text; kNone ends in the empty string.
const char* refusal_text(store::InviteProblem p) {
  switch (p) {
    case store::InviteProblem::kNotFound:
      return "邀请链接不存在或已被删除";
    case store::InviteProblem::kIssuerGone:
      return "邀请人账号已不存在";
    case store::InviteProblem::kRevoked:
      return "邀请人已撤回此链接";
    case store::InviteProblem::kExpired:
      return "邀请已过期";
    case store::InviteProblem::kExhausted:
      return "邀请已用完名额";
    case store::InviteProblem::kNone:
      break;
  }
  return "";
}

// 404 for a token that matches nothing, 410 for an invitation that exists but can no longer be
// used.
int refusal_status(store::InviteProblem p) {
  return p == store::InviteProblem::kNotFound ? 404 : 410;
}

// Checks all input before it touches memberships. That order matters because claim_or_role can
// make the caller the owner of an unclaimed room, and a malformed request must not have that
// effect.
api::Response create(const api::Request& req, Services& s) {
  auto user = require_user(req, s);
  api::JsonBody body(req.body);
  auto kind = body.string("kind");
  if (kind != "room" && kind != "use") throw api::Error{400, "kind 必须是 room 或 use"};
  auto room = body.optional_string("room_id");
  if (kind == "room" && !room) throw api::Error{400, "房间邀请需要 room_id"};
  // A room_id sent with a "use" invitation is dropped, not refused, so the membership check below
  // is skipped for it.
  if (kind == "use") room.reset();
  if (room && !validate::wire_id(*room)) throw api::Error{400, "room_id 无效"};
  // Without a value the invitation lasts 604800 seconds. Both bounds are included: 60 and 31536000
  // pass, 59 and 31536001 do not.
  auto ttl = body.optional_integer("ttl_seconds").value_or(kDefaultTtlSeconds);
  if (ttl < kMinTtlSeconds || ttl > kMaxTtlSeconds) throw api::Error{400, "有效期超出允许范围"};
  auto max_uses = body.optional_integer("max_uses").value_or(kDefaultMaxUses);
  // -1 stands for unlimited. Zero and other negative numbers are refused, as is anything above
  // 100000.
  if (max_uses != -1 && (max_uses < 1 || max_uses > kMaxMaxUses)) {
    throw api::Error{400, "使用次数必须是正数或 -1（不限）"};
  }
  auto note = body.optional_string("note");
  if (note) {
    *note = text::trim(*note);
    // Counted after trimming, so surrounding spaces do not use up the limit.
    auto chars = text::utf8_length(*note);
    if (!chars || *chars > kMaxNoteChars) throw api::Error{400, "备注过长"};
    // A blank note is stored as no note, and answers then show null instead of an empty string.
    if (note->empty()) note.reset();
  }
  auto now = now_ms();
  if (room) {
    // Only a room's members hand out its links; creating one opens the room like a visit
    // would, so the first to do either owns it. Direct rooms stay between their two.
    if (relay::is_direct_room(*room)) throw api::Error{403, "私聊不能邀请他人加入"};
    // Returns the caller's role, claiming the room first if nobody has. kNone therefore means that
    // others hold the room and the caller is not among them.
    if (s.memberships.claim_or_role(*room, user.id, now) == store::RoomRole::kNone) {
      throw api::Error{403, "只有此 Room 的成员可以邀请他人"};
    }
  }
  // The fields are given by position, so their order must follow store::Invite. The lifetime is
  // converted to milliseconds; the longest, 31536000 seconds, becomes 31536000000 and needs 64
  // bits. A new invitation starts with no uses and not revoked.
  store::Invite invite{crypto::random_token(kInviteTokenBytes),
                       kind,
                       room,
                       user.id,
                       now,
                       now + ttl * 1000,
                       max_uses,
                       0,
                       false,
                       note};
  s.invites.create(invite);
  return {200,
          {{"token", invite.token},
           {"url", invite_url(s, invite.token)},
           {"kind", invite.kind},
           {"room_id", nullable(invite.room_id)},
           {"expires_at", invite.expires_at},
           {"max_uses", invite.max_uses},
           {"note", nullable(invite.note)}}};
}

// The issuer's view of one invitation. The link can be rebuilt here because the token is stored as
// it is, unlike session tokens, which are kept as hashes.
nlohmann::json summary_json(const Services& s, const store::Invite& i) {
  return {{"token", i.token},
          {"url", invite_url(s, i.token)},
          {"kind", i.kind},
          {"room_id", nullable(i.room_id)},
          {"created_at", i.created_at},
          {"expires_at", i.expires_at},
          {"max_uses", i.max_uses},
          {"used_count", i.used_count},
          {"revoked", i.revoked},
          {"note", nullable(i.note)}};
}

}  // namespace

std::optional<api::Response> invite_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "POST" && api::matches(p, {"auth", "invites"})) return create(req, s);
  if (req.method == "GET" && api::matches(p, {"auth", "invites"})) {
    auto user = require_user(req, s);
    auto list = nlohmann::json::array();
    for (const auto& i : s.invites.by_issuer(user.id)) list.push_back(summary_json(s, i));
    return api::Response{200, {{"invites", list}}};
  }
  if (req.method == "DELETE" && api::matches(p, {"auth", "invites", ":token"})) {
    auto user = require_user(req, s);
    // The issuer's id is passed too, and the answer to a false result is the same 404 whatever the
    // cause.
    if (!s.invites.revoke(p[2], user.id)) throw api::Error{404, "邀请不存在"};
    return api::Response{200, {{"ok", true}, {"token", p[2]}}};
  }
  if (req.method == "GET" && api::matches(p, {"auth", "invites", ":token", "redemptions"})) {
    auto user = require_user(req, s);
    auto rows = s.invites.redemptions(p[2], user.id);
    // No value means a 404, while an invitation that nobody has redeemed yet gives an empty list
    // with status 200.
    if (!rows) throw api::Error{404, "邀请不存在"};
    auto list = nlohmann::json::array();
    for (const auto& r : *rows) {
      list.push_back({{"redeemed_by_user", r.user_id},
                      {"redeemed_email", nullable(r.email)},
                      {"redeemed_display_name", nullable(r.display_name)},
                      {"redeemed_at", r.redeemed_at},
                      {"ip_hash", nullable(r.ip_hash)}});
    }
    return api::Response{200, {{"redemptions", list}}};
  }
  // Needs no sign-in, so an invited person can see what the link offers before having an account.
  // An unusable link is still answered with 200, with valid set to false and a reason, not with an
  // error status.
  if (req.method == "GET" && api::matches(p, {"api", "i", ":token", "preview"})) {
    auto view = s.invites.find(p[2]);
    // A missing invitation is mapped to kNotFound, so the single check below covers it and view is
    // known to be set after that.
    auto problem =
        view ? store::InviteStore::problem_of(*view, now_ms()) : store::InviteProblem::kNotFound;
    if (problem != store::InviteProblem::kNone) {
      return api::Response{200, {{"valid", false}, {"reason", store::reason_name(problem)}}};
    }
    const auto& i = view->invite;
    // The room's id also serves as its name here. Remaining uses stay -1 when unlimited; otherwise
    // 5 allowed and 2 used give 3, and the result never drops below 0.
    return api::Response{
        200,
        {{"valid", true},
         {"kind", i.kind},
         {"room_id", nullable(i.room_id)},
         {"room_name", nullable(i.room_id)},
         {"issuer_name", nullable(view->issuer_name)},
         {"expires_at", i.expires_at},
         {"remaining_uses",
          i.max_uses == -1 ? -1 : std::max<std::int64_t>(0, i.max_uses - i.used_count)}}};
  }
  // Redeeming needs an account, unlike the preview, because the use is recorded under the user's
  // id.
  if (req.method == "POST" && api::matches(p, {"api", "i", ":token", "redeem"})) {
    auto user = require_user(req, s);
    // Only a keyed hash of the address is kept: enough to spot one address
    // redeeming many times, useless for finding the address.
    auto ip_hash =
        req.client_ip.empty()
            ? std::nullopt
            : std::optional<std::string>(crypto::keyed_hash_hex(s.secret, req.client_ip));
    // The store decides whether the link is still good and records the use in one call, so there
    // is no separate check here that could be out of date by the time of the redemption.
    auto outcome = s.invites.redeem(p[2], user.id, ip_hash, now_ms());
    if (outcome.problem != store::InviteProblem::kNone) {
      throw api::Error{refusal_status(outcome.problem), refusal_text(outcome.problem)};
    }
    // outcome.invite is read only after the problem check above has thrown for each refusal.
    const auto& room = outcome.invite->room_id;
    // A link admits an account once: whoever left or was removed needs a new one.
    if (outcome.invite->kind == "room" && room && !outcome.joined &&
        s.memberships.role_of(*room, user.id) == store::RoomRole::kNone) {
      throw api::Error{403, "你已不在此 Room 中，请向成员索取新的邀请链接"};
    }
    // Someone who redeems again while still in the room gets this normal answer with joined set to
    // false.
    return api::Response{200,
                         {{"kind", outcome.invite->kind},
                          {"room_id", nullable(outcome.invite->room_id)},
                          {"joined", outcome.joined}}};
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
