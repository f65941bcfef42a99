#pragma once
// Invitations, their redemptions and the room memberships they grant.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/accounts_db.hpp"

namespace tessary::store {

struct Invite {
  std::string token;
  std::string kind;  // "use" or "room"
  std::optional<std::string> room_id;
  std::string issuer_id;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t max_uses = 0;  // -1: unlimited
  std::int64_t used_count = 0;
  bool revoked = false;
  std::optional<std::string> note;
};

struct Redemption {
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::int64_t redeemed_at = 0;
  std::optional<std::string> ip_hash;
};

// Why an invitation cannot be used; the names are the wire's reasons.
enum class InviteProblem { kNone, kNotFound, kIssuerGone, kRevoked, kExpired, kExhausted };
const char* reason_name(InviteProblem p);

struct InviteView {
  Invite invite;
  std::optional<std::string> issuer_name;  // nickname, else handle
  bool issuer_exists = false;
};

struct RedeemOutcome {
  InviteProblem problem = InviteProblem::kNone;
  std::optional<Invite> invite;
  bool joined = false;  // a new use was counted (false when this account had redeemed it before)
};

class InviteStore {
 public:
  explicit InviteStore(AccountsDb& db) : db_(db) {}

  void create(const Invite& invite);
  std::optional<InviteView> find(const std::string& token);
  std::vector<Invite> by_issuer(const std::string& issuer_id);
  // false unless the account issued the invitation or owns its room.
  bool revoke(const std::string& token, const std::string& user_id);
  std::optional<std::vector<Redemption>> redemptions(const std::string& token,
                                                     const std::string& issuer_id);
  // Checks and counts one use in one transaction; a room invitation records membership.
  RedeemOutcome redeem(const std::string& token, const std::string& user_id,
                       const std::optional<std::string>& ip_hash, std::int64_t now);

  static InviteProblem problem_of(const InviteView& view, std::int64_t now);

 private:
  AccountsDb& db_;
};

}  // namespace tessary::store
