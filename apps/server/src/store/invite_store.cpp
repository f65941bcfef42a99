/*
 * Issues, looks up, revokes and redeems invitations. Lookups join the issuer's account, and
 * problem_of() judges the resulting view against a given time. redeem() repeats that lookup and
 * judgement inside its own write transaction, so an earlier find() result reserves nothing.
 */
#include "store/invite_store.hpp"

namespace tessary::store {
namespace {

// read_invite() reads these by position, so a change in order or number must be made there too,
// and in find_in(), whose extra columns follow at 10 and 11. Queries using the list must alias
// invites as i.
constexpr const char* kInviteColumns =
    "i.token, i.kind, i.room_id, i.issuer_id, i.created_at, i.expires_at, i.max_uses, "
    "i.used_count, i.revoked, i.note";

Invite read_invite(const Statement& s) {
  return Invite{s.text(0),         s.text(1),         s.optional_text(2), s.text(3),
                s.integer(4),      s.integer(5),      s.integer(6),       s.integer(7),
                s.integer(8) != 0, s.optional_text(9)};
}

// The LEFT JOIN keeps an invitation whose issuer's account is gone: u.id is then null, which
// becomes issuer_exists = false instead of a missing invitation.
std::optional<InviteView> find_in(Database& db, const std::string& token) {
  auto s = db.prepare(std::string("SELECT ") + kInviteColumns +
                      ", u.id, COALESCE(u.display_name, u.username) FROM invites i "
                      "LEFT JOIN users u ON u.id = i.issuer_id WHERE i.token=?");
  s.bind(1, token);
  if (!s.step()) return std::nullopt;
  return InviteView{read_invite(s), s.optional_text(11), s.optional_text(10).has_value()};
}

}  // namespace

const char* reason_name(InviteProblem p) {
  switch (p) {
    case InviteProblem::kNotFound:
      return "not_found";
    case InviteProblem::kIssuerGone:
      return "issuer_gone";
    case InviteProblem::kRevoked:
      return "revoked";
    case InviteProblem::kExpired:
      return "expired";
    case InviteProblem::kExhausted:
      return "exhausted";
    case InviteProblem::kNone:
      break;
  }
  return "";
}

// The first matching reason wins, so an invitation both revoked and expired reports kRevoked.
// kNotFound is never returned here, since a view exists only for a row that was found.
InviteProblem InviteStore::problem_of(const InviteView& view, std::int64_t now) {
  const auto& i = view.invite;
  if (!view.issuer_exists) return InviteProblem::kIssuerGone;
  if (i.revoked) return InviteProblem::kRevoked;
  // The expiry second itself is already too late: with expires_at 100, now 99 passes and now 100
  // is expired.
  if (i.expires_at <= now) return InviteProblem::kExpired;
  // With max_uses 1, a used_count of 0 passes and 1 is exhausted. A max_uses of 0 admits nobody;
  // only -1 skips the limit.
  if (i.max_uses != -1 && i.used_count >= i.max_uses) return InviteProblem::kExhausted;
  return InviteProblem::kNone;
}

// used_count and revoked are not inserted, so whatever the caller set in them is ignored and the
// table's defaults apply.
void InviteStore::create(const Invite& i) {
  db_.write([&](Database& db) {
    db.prepare(
          "INSERT INTO invites(token, kind, room_id, issuer_id, created_at, expires_at, "
          "max_uses, note) VALUES(?,?,?,?,?,?,?,?)")
        .bind_all(i.token, i.kind, i.room_id, i.issuer_id, i.created_at, i.expires_at, i.max_uses,
                  i.note)
        .run();
  });
}

std::optional<InviteView> InviteStore::find(const std::string& token) {
  return db_.read([&](Database& db) { return find_in(db, token); });
}

std::vector<Invite> InviteStore::by_issuer(const std::string& issuer_id) {
  return db_.read([&](Database& db) {
    auto s = db.prepare(std::string("SELECT ") + kInviteColumns +
                        " FROM invites i WHERE i.issuer_id=? ORDER BY i.created_at DESC, "
                        "i.rowid DESC");
    s.bind(1, issuer_id);
    std::vector<Invite> out;
    while (s.step()) out.push_back(read_invite(s));
    return out;
  });
}

bool InviteStore::revoke(const std::string& token, const std::string& user_id) {
  return db_.write([&](Database& db) {
    // user_id is bound twice, once as issuer and once as room owner. Without a room, room_id is
    // null and equals nothing, so only the issuer qualifies. Revoking again also returns true.
    auto s = db.prepare(
        "SELECT 1 FROM invites i WHERE i.token=? AND (i.issuer_id=? OR EXISTS(SELECT 1 FROM "
        "memberships m WHERE m.room_id=i.room_id AND m.user_id=? AND m.role='owner'))");
    s.bind_all(token, user_id, user_id);
    if (!s.step()) return false;
    db.prepare("UPDATE invites SET revoked=1 WHERE token=?").bind(1, token).run();
    return true;
  });
}

std::optional<std::vector<Redemption>> InviteStore::redemptions(const std::string& token,
                                                                const std::string& issuer_id) {
  return db_.read([&](Database& db) -> std::optional<std::vector<Redemption>> {
    auto owner = db.prepare("SELECT 1 FROM invites WHERE token=? AND issuer_id=?");
    owner.bind_all(token, issuer_id);
    // nullopt covers both an unknown token and another issuer's, while an invitation nobody has
    // redeemed gives an empty list.
    if (!owner.step()) return std::nullopt;
    auto s = db.prepare(
        "SELECT r.user_id, u.email, u.display_name, r.redeemed_at, r.ip_hash FROM redemptions r "
        "LEFT JOIN users u ON u.id = r.user_id WHERE r.token=? ORDER BY r.redeemed_at, r.rowid");
    s.bind(1, token);
    std::vector<Redemption> out;
    while (s.step()) {
      out.push_back(Redemption{s.text(0), s.optional_text(1), s.optional_text(2), s.integer(3),
                               s.optional_text(4)});
    }
    return out;
  });
}

RedeemOutcome InviteStore::redeem(const std::string& token, const std::string& user_id,
                                  const std::optional<std::string>& ip_hash, std::int64_t now) {
  return db_.write([&](Database& db) -> RedeemOutcome {
    auto view = find_in(db, token);
    if (!view) return {InviteProblem::kNotFound, std::nullopt, false};
    auto again = db.prepare("SELECT 1 FROM redemptions WHERE token=? AND user_id=?");
    again.bind_all(token, user_id);
    // This check must precede the general one: on a link with 5 of 5 uses taken, an account among
    // those five still gets kNone with joined false, while a newcomer gets kExhausted.
    if (again.step()) {
      // Redeeming twice uses no second place, but a revoked or expired link still refuses.
      auto p = problem_of(*view, now);
      if (p == InviteProblem::kRevoked || p == InviteProblem::kExpired ||
          p == InviteProblem::kIssuerGone) {
        return {p, view->invite, false};
      }
      return {InviteProblem::kNone, view->invite, false};
    }
    if (auto p = problem_of(*view, now); p != InviteProblem::kNone) {
      return {p, view->invite, false};
    }
    // The count and the redemption row are written in the transaction that checked the limit, so
    // two accounts cannot both take the last place.
    db.prepare("UPDATE invites SET used_count=used_count+1 WHERE token=?").bind(1, token).run();
    db.prepare("INSERT INTO redemptions(token, user_id, redeemed_at, ip_hash) VALUES(?,?,?,?)")
        .bind_all(token, user_id, now, ip_hash)
        .run();
    // An existing member keeps the row unchanged, yet the redemption still counts as a use.
    if (view->invite.kind == "room" && view->invite.room_id) {
      db.prepare(
            "INSERT INTO memberships(room_id, user_id, joined_at) VALUES(?,?,?) "
            "ON CONFLICT(room_id, user_id) DO NOTHING")
          .bind_all(*view->invite.room_id, user_id, now)
          .run();
    }
    // The view was read before the UPDATE, so the returned copy is brought level by hand. It is
    // local to the body, so a rerun of the transaction starts from a fresh read.
    view->invite.used_count += 1;
    return {InviteProblem::kNone, view->invite, true};
  });
}

}  // namespace tessary::store
