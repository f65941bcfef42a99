#include "relay/admission.hpp"

#include <algorithm>

namespace tessary::relay {
namespace {

constexpr std::string_view kDirectPrefix = "dm-";

// The client writes account ids into direct room ids as they are: "usr_" and
// lower-case letters and digits (no "-", which separates the two).
bool account_id(std::string_view id) {
  if (id.size() <= 4 || id.substr(0, 4) != "usr_") return false;
  for (char c : id.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool is_direct_room(std::string_view room) {
  return room.substr(0, kDirectPrefix.size()) == kDirectPrefix;
}

std::optional<std::pair<std::string, std::string>> direct_room_accounts(std::string_view room) {
  if (!is_direct_room(room)) return std::nullopt;
  auto rest = room.substr(kDirectPrefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = rest.substr(0, dash);
  auto b = rest.substr(dash + 1);
  if (!account_id(a) || !account_id(b) || a == b) return std::nullopt;
  return std::pair{std::string(a), std::string(b)};
}

bool admit(store::RoomStore& rooms, const std::string& room, const Entrant& who, std::int64_t now) {
  if (is_direct_room(room)) {
    auto pair = direct_room_accounts(room);
    return pair && who.account && (*who.account == pair->first || *who.account == pair->second);
  }
  if (who.operator_agent) return true;
  auto record = rooms.find(room);
  bool open = record && record->open;
  if (!who.account) return open && !who.agent;
  // An agent host on an account's token goes only where that account belongs.
  if (who.agent) return rooms.role_of(room, *who.account) != store::RoomRole::kNone;
  // A person: the first to open an unowned room owns it, open or not.
  return rooms.claim_or_role(room, *who.account, now) != store::RoomRole::kNone || open;
}

bool may_stay(const std::string& room, const std::optional<store::RoomRecord>& record,
              const std::vector<store::RoomMember>& members, const std::string& account,
              bool agent) {
  if (is_direct_room(room)) {
    auto pair = direct_room_accounts(room);
    return pair && (account == pair->first || account == pair->second);
  }
  if (record && record->open && !agent) return true;
  return std::any_of(members.begin(), members.end(),
                     [&](const store::RoomMember& m) { return m.user_id == account; });
}

}  // namespace tessary::relay
