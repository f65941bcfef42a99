#pragma once
// Agent tokens bound to an account: an agent host holding one joins only the rooms
// that account belongs to. Only SHA-256 digests of the tokens are kept.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/accounts_db.hpp"

namespace tessary::store {

struct AgentToken {
  std::string id;
  std::string label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
};

class AgentTokenStore {
 public:
  explicit AgentTokenStore(AccountsDb& db) : db_(db) {}

  void create(const std::string& user_id, const AgentToken& token, const std::string& token_hash);
  // Newest first.
  std::vector<AgentToken> list(const std::string& user_id);
  // false unless the account holds a token of that id.
  bool revoke(const std::string& user_id, const std::string& id);
  // The account of a token digest, noting the use.
  std::optional<std::string> use(const std::string& token_hash, std::int64_t now);

 private:
  AccountsDb& db_;
};

}  // namespace tessary::store
