#pragma once
// Rooms and who belongs to them: the owner (the first proven account to open a room
// that had no record, or the account the operator names) and the members that room
// invitations admitted. Rooms the operator opened carry an open flag and have no
// owner until the operator names one.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/accounts_db.hpp"

namespace tessary::store {

enum class RoomRole { kNone, kOwner, kMember };
const char* role_name(RoomRole role);

struct RoomRecord {
  std::string id;
  std::optional<std::string> owner_id;
  std::int64_t created_at = 0;
  bool open = false;
};

struct RoomMember {
  std::string user_id;
  RoomRole role = RoomRole::kMember;
  std::int64_t since = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> username;
  std::optional<std::int64_t> avatar_version;
};

enum class Removal { kRemoved, kNotMember, kOwner };

class RoomStore {
 public:
  explicit RoomStore(AccountsDb& db) : db_(db) {}

  // Marks exactly these rooms open (recording those that have no record yet) and
  // every other room closed: the operator's list is read at each start.
  void set_open_rooms(const std::vector<std::string>& ids, std::int64_t now);
  std::optional<RoomRecord> find(const std::string& room);
  RoomRole role_of(const std::string& room, const std::string& user_id);
  // The account's role; when the room has no record yet, the account becomes its owner.
  RoomRole claim_or_role(const std::string& room, const std::string& user_id, std::int64_t now);
  // The operator's choice of owners, as (room, account) pairs: each account owns its room from
  // now on, and an owner it replaces stays as a member.
  void set_owners(const std::vector<std::pair<std::string, std::string>>& owners, std::int64_t now);
  // Owner first, then members in the order they joined.
  std::vector<RoomMember> members(const std::string& room);
  // Ends a membership and revokes the invitations its holder issued for the room.
  // The owner cannot be removed.
  Removal remove_member(const std::string& room, const std::string& user_id);

 private:
  AccountsDb& db_;
};

}  // namespace tessary::store
