/*
 * Keeps account-bound agent tokens as rows found by the digest of the token, so the token itself
 * never passes through here. An account creates, lists and revokes its own rows, while use() goes
 * the other way, from a presented digest to the owning account.
 */
#include "store/agent_token_store.hpp"

namespace tessary::store {

void AgentTokenStore::create(const std::string& user_id, const AgentToken& token,
                             const std::string& token_hash) {
  db_.write([&](Database& db) {
    db.prepare(
          "INSERT INTO agent_tokens(id, user_id, token_hash, label, created_at) "
          "VALUES(?,?,?,?,?)")
        .bind_all(token.id, user_id, token_hash, token.label, token.created_at)
        .run();
  });
}

std::vector<AgentToken> AgentTokenStore::list(const std::string& user_id) {
  return db_.read([&](Database& db) {
    auto s = db.prepare(
        "SELECT id, label, created_at, last_used_at FROM agent_tokens WHERE user_id=? "
        "ORDER BY created_at DESC, rowid DESC");
    s.bind(1, user_id);
    std::vector<AgentToken> out;
    while (s.step()) {
      out.push_back(AgentToken{s.text(0), s.text(1), s.integer(2), s.optional_integer(3)});
    }
    return out;
  });
}

bool AgentTokenStore::revoke(const std::string& user_id, const std::string& id) {
  return db_.write([&](Database& db) {
    // Matching user_id as well makes another account's token id delete nothing and return false,
    // just like an unknown id.
    db.prepare("DELETE FROM agent_tokens WHERE id=? AND user_id=?").bind_all(id, user_id).run();
    return db.changes() > 0;
  });
}

std::optional<std::string> AgentTokenStore::use(const std::string& token_hash, std::int64_t now) {
  return db_.write([&](Database& db) -> std::optional<std::string> {
    auto s = db.prepare("SELECT id, user_id FROM agent_tokens WHERE token_hash=?");
    s.bind(1, token_hash);
    // An unknown or revoked digest ends here with nothing written. Otherwise lookup and timestamp
    // share one transaction, so the returned account belongs to the row that was stamped.
    if (!s.step()) return std::nullopt;
    auto id = s.text(0);
    auto user = s.text(1);
    db.prepare("UPDATE agent_tokens SET last_used_at=? WHERE id=?").bind_all(now, id).run();
    return user;
  });
}

}  // namespace tessary::store
