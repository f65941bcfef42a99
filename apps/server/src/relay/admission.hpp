#pragma once
// Who may enter a room: the one rule behind the relay's upgrade and the agent
// endpoint's joins.
//
// - A direct room "dm-<a>-<b>" (a and b account ids) admits exactly those two
//   accounts, people or agent hosts holding one of their account tokens. Nobody
//   else, ever; any other "dm-" id admits nobody.
// - The operator's agent token admits its agent hosts to every other room.
// - A room the operator opened admits everyone, anonymous devices included.
// - Otherwise only the room's members enter. A proven person who opens a room
//   that has no owner yet becomes its owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/room_store.hpp"

namespace tessary::relay {

struct Entrant {
  // A person's proven account, or the account an agent host's token belongs to.
  std::optional<std::string> account;
  bool agent = false;
  bool operator_agent = false;  // holds the operator's agent token
};

// The two account ids of a direct room id; nullopt when it names no pair of accounts.
std::optional<std::pair<std::string, std::string>> direct_room_accounts(std::string_view room);
bool is_direct_room(std::string_view room);

bool admit(store::RoomStore& rooms, const std::string& room, const Entrant& who, std::int64_t now);

// Whether an account admitted earlier may still be in the room, read from what the
// store says of it now (`record`, and `members`, which direct rooms do not need).
bool may_stay(const std::string& room, const std::optional<store::RoomRecord>& record,
              const std::vector<store::RoomMember>& members, const std::string& account,
              bool agent);

}  // namespace tessary::relay
