#pragma once
// Accounts, sessions, e-mailed links and device keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/accounts_db.hpp"

namespace tessary::store {

struct User {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> username;
  std::optional<std::int64_t> avatar_version;
};

struct Pubkey {
  std::int64_t id = 0;
  std::string pubkey_b64;
  std::optional<std::string> device_label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
};

enum class LinkKind { kSignIn, kReset };

class AccountStore {
 public:
  explicit AccountStore(AccountsDb& db) : db_(db) {}

  // nullopt when the e-mail address is taken.
  std::optional<User> create_user(const std::string& email,
                                  const std::optional<std::string>& password_hash,
                                  std::int64_t now);
  std::optional<User> user_by_id(const std::string& id);
  // The account and its password hash (absent for accounts made by a link).
  std::optional<std::pair<User, std::optional<std::string>>> user_by_email(
      const std::string& email);

  void create_session(const std::string& token_hash, const std::string& user_id, std::int64_t now,
                      std::int64_t expires_at);
  // The account of a live session. A link token not yet used becomes a session on
  // its first use (within its lifetime), creating the account of a sign-in link.
  std::optional<User> user_for_token(const std::string& token_hash, std::int64_t now,
                                     std::int64_t session_lifetime_ms);
  void delete_session(const std::string& token_hash);

  void create_link(const std::string& token_hash, const std::string& email, LinkKind kind,
                   std::int64_t now, std::int64_t expires_at);

  void set_password(const std::string& user_id, const std::string& hash);
  std::optional<User> set_display_name(const std::string& user_id,
                                       const std::optional<std::string>& name);
  // nullopt when another account holds the handle (letter case ignored).
  std::optional<User> set_username(const std::string& user_id, const std::string& name);
  bool username_taken(const std::string& name);
  std::optional<User> set_avatar_version(const std::string& user_id,
                                         std::optional<std::int64_t> version);

  Pubkey upsert_pubkey(const std::string& user_id, const std::string& pubkey_b64,
                       const std::optional<std::string>& label, std::int64_t now);
  std::vector<Pubkey> pubkeys(const std::string& user_id);
  // false when the account has no such key.
  bool revoke_pubkey(const std::string& user_id, const std::string& pubkey_b64, std::int64_t now);

 private:
  std::optional<User> user_by_id_locked(const std::string& id);
  AccountsDb& db_;
};

}  // namespace tessary::store
