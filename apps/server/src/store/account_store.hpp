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
  // Set once an e-mailed link to the address has been used.
  bool email_verified = false;
};

struct Pubkey {
  std::int64_t id = 0;
  std::string pubkey_b64;
  std::optional<std::string> device_label;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> revoked_at;
};

enum class LinkKind { kSignIn, kReset };

// A live session and how it began.
struct Session {
  User user;
  bool from_reset = false;  // opened by a reset link
  std::int64_t created_at = 0;
};

enum class LinkProblem { kNone, kUnknown, kUsed, kExpired };

struct LinkUse {
  LinkProblem problem = LinkProblem::kNone;
  LinkKind kind = LinkKind::kSignIn;
  std::optional<User> user;  // set when problem is kNone
  // Rooms the account was taken out of because this link first proved its address.
  std::vector<std::string> rooms_left;
};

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
  // A session that has not expired (nor been ended).
  std::optional<Session> session(const std::string& token_hash, std::int64_t now);
  void delete_session(const std::string& token_hash);

  void create_link(const std::string& token_hash, const std::string& email, LinkKind kind,
                   std::int64_t now, std::int64_t expires_at);
  // Uses a link once, within its lifetime, and opens a new session `session_hash` for its
  // account, in one transaction. A sign-in link for a new address creates the account. The
  // first link used for an unverified account verifies it and ends everything the account held
  // before, so only the mailbox's owner holds it: sessions, agent tokens, the password, device
  // keys (revoked), the invitations it issued (revoked) and its room memberships and
  // ownerships. A reset link also ends every earlier session and every agent token.
  LinkUse use_link(const std::string& link_hash, const std::string& session_hash, std::int64_t now,
                   std::int64_t session_expires_at);

  std::optional<std::string> password_hash(const std::string& user_id);
  // Sets the password and ends every other session of the account; the kept session loses
  // the right a reset link gave it.
  void replace_password(const std::string& user_id, const std::string& hash,
                        const std::string& kept_session_hash);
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
  AccountsDb& db_;
};

}  // namespace tessary::store
