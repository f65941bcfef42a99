// Who belongs to a room: the list its members see, removal by the owner, leaving.
#include "accounts/common.hpp"
#include "relay/admission.hpp"

namespace tessary::accounts {
namespace {

// An absent value becomes an explicit JSON null, so the key stays in the reply. Both branches name
// the json type because the conditional needs one common type.
nlohmann::json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The avatar URL carries its version as a query, so a new version changes the URL and a cached
// older image is not reused: user u1 with version 7 gives /avatars/u1.png?v=7. Without a version
// the URL is null.
nlohmann::json member_json(const store::RoomMember& m) {
  return {{"user_id", m.user_id},
          {"role", store::role_name(m.role)},
          {"since", m.since},
          {"display_name", nullable(m.display_name)},
          {"username", nullable(m.username)},
          {"avatar_url", m.avatar_version ? nlohmann::json("/avatars/" + m.user_id + ".png?v=" +
                                                           std::to_string(*m.avatar_version))
                                          : nlohmann::json(nullptr)}};
}

// The caller's role in the room; a refusal when the caller does not belong to it.
store::RoomRole require_member(Services& s, const std::string& room, const std::string& user) {
  auto role = s.memberships.role_of(room, user);
  if (role == store::RoomRole::kNone) throw api::Error{403, "你不是这个 Room 的成员"};
  return role;
}

}  // namespace

// Gives nullopt when neither route matches; the refusals below are thrown as api::Error, not
// returned.
std::optional<api::Response> member_routes(const api::Request& req, Services& s) {
  const auto& p = req.segments;
  if (req.method == "GET" && api::matches(p, {"api", "rooms", ":room", "members"})) {
    auto user = require_user(req, s);
    const auto& room = p[2];
    auto list = nlohmann::json::array();
    if (auto pair = relay::direct_room_accounts(room)) {
      // A direct room's members are its two accounts; no records are kept for it.
      if (user.id != pair->first && user.id != pair->second) {
        throw api::Error{403, "你不是这个 Room 的成员"};
      }
      for (const auto& id : {pair->first, pair->second}) {
        store::RoomMember m;
        m.user_id = id;
        // An account that can't be found still gets its entry, with the id and null names and
        // avatar, so the list keeps both parties.
        if (auto u = s.accounts.user_by_id(id)) {
          m.display_name = u->display_name;
          m.username = u->username;
          m.avatar_version = u->avatar_version;
        }
        list.push_back(member_json(m));
      }
      return api::Response{200, {{"room_id", room}, {"direct", true}, {"members", list}}};
    }
    // Asked before the list is read, so a non-member gets the 403 and no names.
    auto role = require_member(s, room, user.id);
    for (const auto& m : s.memberships.members(room)) list.push_back(member_json(m));
    return api::Response{200,
                         {{"room_id", room},
                          {"direct", false},
                          {"role", store::role_name(role)},
                          {"members", list}}};
  }
  if (req.method == "DELETE" && api::matches(p, {"api", "rooms", ":room", "members", ":user"})) {
    auto user = require_user(req, s);
    const auto& room = p[2];
    const auto& target = p[4];
    // Membership is required even to leave, so an outsider gets 403 here. The 404 at the end is
    // for an owner naming a non-member, or for a member already gone by the time of the removal.
    auto role = require_member(s, room, user.id);
    // The owner removes anyone else; a member removes only themself (leaving).
    if (target != user.id && role != store::RoomRole::kOwner) {
      throw api::Error{403, "只有房主可以移除成员"};
    }
    switch (s.memberships.remove_member(room, target)) {
      case store::Removal::kRemoved:
        // Eviction follows the stored removal, and only when a record was in fact removed.
        s.rooms.evict(room, target);
        return api::Response{200, {{"ok", true}, {"room_id", room}, {"user_id", target}}};
      // The check above lets owners through for their own id, so an owner trying to leave is
      // stopped here.
      case store::Removal::kOwner:
        throw api::Error{400, "房主不能退出或被移除"};
      case store::Removal::kNotMember:
        break;
    }
    throw api::Error{404, "此人不是这个 Room 的成员"};
  }
  return std::nullopt;
}

}  // namespace tessary::accounts
