// A room's activity: its last sequence number and the agents offering adapters in it.
#include "accounts/common.hpp"
#include "relay/admission.hpp"

namespace tessary::accounts {
namespace {

// Open rooms are public; any other room answers only its members (either party of a direct
// room). A room that does not exist is refused the same way, so room ids cannot be probed.
bool may_read(const api::Request& req, Services& s, const std::string& room) {
  bool direct = relay::is_direct_room(room);
  if (!direct) {
    auto record = s.memberships.find(room);
    if (record && record->open) return true;
  }
  auto user = req.bearer ? s.authenticate(*req.bearer) : std::nullopt;
  if (!user) return false;
  if (direct) {
    auto pair = relay::direct_room_accounts(room);
    return pair && (user->id == pair->first || user->id == pair->second);
  }
  return s.memberships.role_of(room, user->id) != store::RoomRole::kNone;
}

void require_reader(const api::Request& req, Services& s, const std::string& room) {
  if (!may_read(req, s, room)) throw api::Error{403, "你不是这个 Room 的成员"};
}

}  // namespace

std::optional<api::Response> room_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "GET" && api::matches(p, {"api", "rooms", ":room", "adapters"})) {
    require_reader(req, s, p[2]);
    auto list = nlohmann::json::array();
    for (const auto& a : s.rooms.adapters(p[2])) list.push_back(relay::to_json(a));
    return api::Response{200, {{"adapters", list}}};
  }
  if (req.method == "GET" && api::matches(p, {"api", "rooms", ":room", "seq"})) {
    require_reader(req, s, p[2]);
    return api::Response{200, {{"room", p[2]}, {"seq", s.rooms.last_seq(p[2])}}};
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
