/*
 * Keeps accounts and what proves them in SQL tables: sessions, e-mailed links, usernames and
 * device keys. Each public method runs its statements inside one db_.read or db_.write call, so
 * changes that belong together commit or roll back together. A link is stored by create_link and
 * spent by use_link, which finds or creates the account and opens the session that session() later
 * looks up. Tokens are compared as the hashes callers pass in, and callers also supply the current
 * time.
 */
#include "store/account_store.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace tessary::store {
namespace {

// "usr_" + 20 random characters of 36: 103 bits, unguessable and short enough for URLs.
constexpr std::size_t kUserIdChars = 20;
// read_user depends on this order. The count is also the index of the first column a query
// appends: user_by_email reads password_hash at index 6.
constexpr const char* kUserColumns =
    "id, email, display_name, username, avatar_version, email_verified";
constexpr int kUserColumnCount = 6;

// `first` is where the user columns start in the row. NULL columns become nullopt, and any
// non-zero email_verified counts as true.
User read_user(const Statement& s, int first = 0) {
  return User{s.text(first),
              s.text(first + 1),
              s.optional_text(first + 2),
              s.optional_text(first + 3),
              s.optional_integer(first + 4),
              s.integer(first + 5) != 0};
}

// The text kept in links.kind; use_link turns "reset" back into kReset and reads anything else as
// a sign-in.
const char* link_kind_text(LinkKind kind) { return kind == LinkKind::kSignIn ? "signin" : "reset"; }

// Takes the open connection so that it can run inside a caller's transaction and see its
// uncommitted changes. Calling user_by_id there would ask for a second connection, and SQLite has
// only one.
std::optional<User> user_by_id_in(Database& db, const std::string& id) {
  auto s = db.prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE id=?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

// What an account gained before its address was proven may be a squatter's: device keys that
// would sign approvals, invitations still admitting people, and the rooms it entered or made.
// Its redemptions go too, so the owner may use those links afresh. Returns the rooms it no
// longer belongs to. (Sessions and agent tokens end separately.)
std::vector<std::string> drop_unproven_holdings(Database& db, const std::string& user_id,
                                                std::int64_t now) {
  // Keys are revoked, not deleted: upsert_pubkey keeps revoked_at on an existing row, so
  // registering the same key again does not revive it. Keys revoked earlier keep their original
  // time.
  db.prepare("UPDATE pubkeys SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL")
      .bind_all(now, user_id)
      .run();
  db.prepare("UPDATE invites SET revoked=1 WHERE issuer_id=? AND revoked=0").bind(1, user_id).run();
  std::vector<std::string> rooms;
  // The rooms must be read before the memberships are deleted, or the returned list would be
  // empty.
  auto s = db.prepare("SELECT room_id FROM memberships WHERE user_id=?");
  s.bind(1, user_id);
  while (s.step()) rooms.push_back(s.text(0));
  db.prepare("DELETE FROM memberships WHERE user_id=?").bind(1, user_id).run();
  db.prepare("DELETE FROM redemptions WHERE user_id=?").bind(1, user_id).run();
  // Its rooms keep their other members but have no owner until the operator names one.
  db.prepare("UPDATE rooms SET owner_id=NULL WHERE owner_id=?").bind(1, user_id).run();
  return rooms;
}

}  // namespace

std::optional<User> AccountStore::create_user(const std::string& email,
                                              const std::optional<std::string>& password_hash,
                                              std::int64_t now) {
  return db_.write([&](Database& db) -> std::optional<User> {
    User user{"usr_" + crypto::random_id(kUserIdChars),
              email,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              false};
    // The UNIQUE constraint decides whether the address is free. Looking first and inserting
    // afterwards would leave a gap in which two sign-ups could both find it free.
    try {
      db.prepare("INSERT INTO users(id, email, password_hash, created_at) VALUES(?,?,?,?)")
          .bind_all(user.id, email, password_hash, now)
          .run();
    } catch (const DbError& e) {
      if (e.fault == DbFault::kUnique) return std::nullopt;
      throw;
    }
    return user;
  });
}

std::optional<User> AccountStore::user_by_id(const std::string& id) {
  return db_.read([&](Database& db) { return user_by_id_in(db, id); });
}

// Two levels of absence: an outer nullopt means no such account, an inner one means an account
// that has no password. The address is matched as given, without changing letter case.
std::optional<std::pair<User, std::optional<std::string>>> AccountStore::user_by_email(
    const std::string& email) {
  return db_.read([&](Database& db) -> std::optional<std::pair<User, std::optional<std::string>>> {
    auto s = db.prepare(std::string("SELECT ") + kUserColumns +
                        ", password_hash FROM users WHERE email=?");
    s.bind(1, email);
    if (!s.step()) return std::nullopt;
    return std::pair{read_user(s), s.optional_text(kUserColumnCount)};
  });
}

void AccountStore::create_session(const std::string& token_hash, const std::string& user_id,
                                  std::int64_t now, std::int64_t expires_at) {
  db_.write([&](Database& db) {
    db.prepare("INSERT INTO sessions(token_hash, user_id, created_at, expires_at) VALUES(?,?,?,?)")
        .bind_all(token_hash, user_id, now, expires_at)
        .run();
  });
}

std::optional<Session> AccountStore::session(const std::string& token_hash, std::int64_t now) {
  return db_.read([&](Database& db) -> std::optional<Session> {
    // The expiry is exclusive: a session with expires_at 1000 is found at 999 but no longer at
    // 1000.
    auto s = db.prepare(
        "SELECT user_id, source, created_at FROM sessions WHERE token_hash=? AND expires_at>?");
    s.bind_all(token_hash, now);
    if (!s.step()) return std::nullopt;
    auto user = user_by_id_in(db, s.text(0));
    if (!user) return std::nullopt;
    return Session{*user, s.optional_text(1) == "reset", s.integer(2)};
  });
}

LinkUse AccountStore::use_link(const std::string& link_hash, const std::string& session_hash,
                               std::int64_t now, std::int64_t session_expires_at) {
  return db_.write([&](Database& db) -> LinkUse {
    auto link = db.prepare("SELECT email, kind, expires_at, used_at FROM links WHERE token_hash=?");
    link.bind(1, link_hash);
    if (!link.step()) return {LinkProblem::kUnknown, LinkKind::kSignIn, std::nullopt, {}};
    std::string email = link.text(0);
    LinkKind kind = link.text(1) == "reset" ? LinkKind::kReset : LinkKind::kSignIn;
    // Use is checked before expiry, so a link that is both used and expired reports kUsed. Once
    // create_link has cleared out expired rows, the same link reports kUnknown.
    if (link.optional_integer(3)) return {LinkProblem::kUsed, kind, std::nullopt, {}};
    if (link.integer(2) <= now) return {LinkProblem::kExpired, kind, std::nullopt, {}};
    // Spent before the account is touched. An exception below rolls this back with the rest, while
    // a plain return commits it.
    db.prepare("UPDATE links SET used_at=? WHERE token_hash=?").bind_all(now, link_hash).run();

    auto found = db.prepare("SELECT id, email_verified FROM users WHERE email=?");
    found.bind(1, email);
    std::string user_id;
    std::vector<std::string> rooms_left;
    if (found.step()) {
      user_id = found.text(0);
      // True only for an existing account whose address no link has proven yet. For a verified
      // account, a sign-in link skips all the clearing below and just adds a session.
      bool first_proof = found.integer(1) == 0;
      if (first_proof) {
        // The password goes because whoever set it had not shown that they read this mailbox; it
        // would otherwise still open the account.
        db.prepare("UPDATE users SET email_verified=1, password_hash=NULL WHERE id=?")
            .bind(1, user_id)
            .run();
        rooms_left = drop_unproven_holdings(db, user_id, now);
      }
      // This has to come before the new session is inserted, or that session would be deleted too.
      // A sign-in link on a verified account leaves other sessions and agent tokens alone.
      if (first_proof || kind == LinkKind::kReset) {
        db.prepare("DELETE FROM sessions WHERE user_id=?").bind(1, user_id).run();
        db.prepare("DELETE FROM agent_tokens WHERE user_id=?").bind(1, user_id).run();
      }
    } else if (kind == LinkKind::kSignIn) {
      // The link itself proves the address, so the account starts verified, without a password and
      // with nothing to clear.
      user_id = "usr_" + crypto::random_id(kUserIdChars);
      db.prepare("INSERT INTO users(id, email, email_verified, created_at) VALUES(?,?,1,?)")
          .bind_all(user_id, email, now)
          .run();
    } else {
      // A reset link for an account deleted since it was mailed; it stays used.
      return {LinkProblem::kUnknown, kind, std::nullopt, {}};
    }
    // Only a reset link marks the session's source; session() reports that mark as from_reset
    // until replace_password clears it.
    db.prepare(
          "INSERT INTO sessions(token_hash, user_id, created_at, expires_at, source) "
          "VALUES(?,?,?,?,?)")
        .bind_all(session_hash, user_id, now, session_expires_at,
                  kind == LinkKind::kReset ? std::optional<std::string>("reset") : std::nullopt)
        .run();
    // Read again after the updates, so the returned user already shows email_verified as true.
    return {LinkProblem::kNone, kind, user_by_id_in(db, user_id), std::move(rooms_left)};
  });
}

void AccountStore::delete_session(const std::string& token_hash) {
  db_.write([&](Database& db) {
    db.prepare("DELETE FROM sessions WHERE token_hash=?").bind(1, token_hash).run();
  });
}

// No account needs to exist for the address, since a sign-in link may create one. Earlier
// unexpired links to the same address remain usable.
void AccountStore::create_link(const std::string& token_hash, const std::string& email,
                               LinkKind kind, std::int64_t now, std::int64_t expires_at) {
  db_.write([&](Database& db) {
    // Expired links are useless; dropping them here keeps the table small.
    db.prepare("DELETE FROM links WHERE expires_at<=?").bind(1, now).run();
    db.prepare(
          "INSERT INTO links(token_hash, email, kind, created_at, expires_at) VALUES(?,?,?,?,?)")
        .bind_all(token_hash, email, link_kind_text(kind), now, expires_at)
        .run();
  });
}

// nullopt covers both an unknown account and one without a password; callers can't tell them apart
// here.
std::optional<std::string> AccountStore::password_hash(const std::string& user_id) {
  return db_.read([&](Database& db) -> std::optional<std::string> {
    auto s = db.prepare("SELECT password_hash FROM users WHERE id=?");
    s.bind(1, user_id);
    if (!s.step()) return std::nullopt;
    return s.optional_text(0);
  });
}

void AccountStore::replace_password(const std::string& user_id, const std::string& hash,
                                    const std::string& kept_session_hash) {
  db_.write([&](Database& db) {
    db.prepare("UPDATE users SET password_hash=? WHERE id=?").bind_all(hash, user_id).run();
    // If kept_session_hash matches no session of the account, this ends all of them.
    db.prepare("DELETE FROM sessions WHERE user_id=? AND token_hash<>?")
        .bind_all(user_id, kept_session_hash)
        .run();
    db.prepare("UPDATE sessions SET source=NULL WHERE token_hash=?")
        .bind(1, kept_session_hash)
        .run();
  });
}

// A nullopt name clears the stored one. The result is nullopt only when the account does not
// exist.
std::optional<User> AccountStore::set_display_name(const std::string& user_id,
                                                   const std::optional<std::string>& name) {
  return db_.write([&](Database& db) {
    db.prepare("UPDATE users SET display_name=? WHERE id=?").bind_all(name, user_id).run();
    return user_by_id_in(db, user_id);
  });
}

std::optional<User> AccountStore::set_username(const std::string& user_id,
                                               const std::string& name) {
  return db_.write([&](Database& db) -> std::optional<User> {
    try {
      // The name is shown as typed, while uniqueness rests on the lowered copy: once one account
      // holds "Ada", another asking for "ADA" collides on "ada". The holder can still change the
      // case of its own name. Only ASCII letters are folded.
      db.prepare("UPDATE users SET username=?, username_lower=? WHERE id=?")
          .bind_all(name, text::ascii_lower(name), user_id)
          .run();
    } catch (const DbError& e) {
      if (e.fault == DbFault::kUnique) return std::nullopt;
      throw;
    }
    return user_by_id_in(db, user_id);
  });
}

// The answer can be outdated by the time a name is chosen; the constraint behind set_username has
// the final say.
bool AccountStore::username_taken(const std::string& name) {
  return db_.read([&](Database& db) {
    auto s = db.prepare("SELECT 1 FROM users WHERE username_lower=?");
    s.bind(1, text::ascii_lower(name));
    return s.step();
  });
}

// The row only records a version number, and nullopt sets it back to NULL.
std::optional<User> AccountStore::set_avatar_version(const std::string& user_id,
                                                     std::optional<std::int64_t> version) {
  return db_.write([&](Database& db) {
    db.prepare("UPDATE users SET avatar_version=? WHERE id=?").bind_all(version, user_id).run();
    return user_by_id_in(db, user_id);
  });
}

Pubkey AccountStore::upsert_pubkey(const std::string& user_id, const std::string& pubkey_b64,
                                   const std::optional<std::string>& label, std::int64_t now) {
  return db_.write([&](Database& db) {
    // A repeated registration keeps the row (and a revocation stays in force);
    // a newly given label replaces the old one.
    db.prepare(
          "INSERT INTO pubkeys(user_id, pubkey_b64, device_label, created_at) VALUES(?,?,?,?) "
          "ON CONFLICT(user_id, pubkey_b64) DO UPDATE SET "
          "device_label=COALESCE(excluded.device_label, pubkeys.device_label)")
        .bind_all(user_id, pubkey_b64, label, now)
        .run();
    // Read back because after a conflict the row keeps its old id, created_at and revoked_at,
    // which may differ from the values just passed. With a stored label "Laptop", passing no label
    // returns "Laptop" and passing "Phone" returns "Phone".
    auto s = db.prepare(
        "SELECT id, pubkey_b64, device_label, created_at, revoked_at FROM pubkeys "
        "WHERE user_id=? AND pubkey_b64=?");
    s.bind_all(user_id, pubkey_b64);
    s.step();
    return Pubkey{s.integer(0), s.text(1), s.optional_text(2), s.integer(3), s.optional_integer(4)};
  });
}

// Revoked keys are included, so callers must look at revoked_at. Ordering by id lists keys by when
// they were first registered.
std::vector<Pubkey> AccountStore::pubkeys(const std::string& user_id) {
  return db_.read([&](Database& db) {
    auto s = db.prepare(
        "SELECT id, pubkey_b64, device_label, created_at, revoked_at FROM pubkeys "
        "WHERE user_id=? ORDER BY id");
    s.bind(1, user_id);
    std::vector<Pubkey> out;
    while (s.step()) {
      out.push_back(
          Pubkey{s.integer(0), s.text(1), s.optional_text(2), s.integer(3), s.optional_integer(4)});
    }
    return out;
  });
}

bool AccountStore::revoke_pubkey(const std::string& user_id, const std::string& pubkey_b64,
                                 std::int64_t now) {
  return db_.write([&](Database& db) {
    // Existence is checked separately because the update below also matches nothing for a key
    // already revoked. Revoking at 100 and again at 200 returns true both times and leaves
    // revoked_at at 100.
    auto s = db.prepare("SELECT 1 FROM pubkeys WHERE user_id=? AND pubkey_b64=?");
    s.bind_all(user_id, pubkey_b64);
    if (!s.step()) return false;
    db.prepare(
          "UPDATE pubkeys SET revoked_at=? WHERE user_id=? AND pubkey_b64=? AND revoked_at IS "
          "NULL")
        .bind_all(now, user_id, pubkey_b64)
        .run();
    return true;
  });
}

}  // namespace tessary::store
