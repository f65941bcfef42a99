/*
 * Records which accounts belong to which room and in what role, and which rooms are open.
 * Ownership is held twice, as owner_id on the room's row and as the 'owner' role on a membership,
 * and make_owner writes both, so it is called only inside a db_.write callback. Lookups go through
 * db_.read. Where a change depends on a role, role_in reads that role again within the same write,
 * so the decision and the change rest on one state.
 */
#include "store/room_store.hpp"

namespace tessary::store {
namespace {

// Takes the Database handed to the caller's callback, so the lookup belongs to that read or write.
// Any stored role other than "owner" counts as member.
RoomRole role_in(Database& db, const std::string& room, const std::string& user_id) {
  auto s = db.prepare("SELECT role FROM memberships WHERE room_id=? AND user_id=?");
  s.bind_all(room, user_id);
  if (!s.step()) return RoomRole::kNone;
  return s.text(0) == "owner" ? RoomRole::kOwner : RoomRole::kMember;
}

// The account owns the room (recorded if it was not); an earlier owner stays as a member.
void make_owner(Database& db, const std::string& room, const std::string& user_id,
                std::int64_t now) {
  // For a room already recorded only owner_id changes: its created_at and open flag stay, so an
  // open room given an owner remains open.
  db.prepare(
        "INSERT INTO rooms(id, owner_id, created_at, open) VALUES(?,?,?,0) "
        "ON CONFLICT(id) DO UPDATE SET owner_id=excluded.owner_id")
      .bind_all(room, user_id, now)
      .run();
  // Sparing the new owner's own row makes a repeated call harmless.
  db.prepare("UPDATE memberships SET role='member' WHERE room_id=? AND role='owner' AND user_id<>?")
      .bind_all(room, user_id)
      .run();
  // Someone who was already a member keeps their joined_at: joined at 100 and promoted at 500,
  // they still show 100.
  db.prepare(
        "INSERT INTO memberships(room_id, user_id, joined_at, role) VALUES(?,?,?,'owner') "
        "ON CONFLICT(room_id, user_id) DO UPDATE SET role=excluded.role")
      .bind_all(room, user_id, now)
      .run();
}

}  // namespace

const char* role_name(RoomRole role) {
  switch (role) {
    case RoomRole::kOwner:
      return "owner";
    case RoomRole::kMember:
      return "member";
    case RoomRole::kNone:
      break;
  }
  return "";
}

// The list replaces the previous set. With a and b open and ids {b, c}, a closes, b is closed and
// reopened within the one write, and c is recorded without an owner. An empty list closes every
// room.
void RoomStore::set_open_rooms(const std::vector<std::string>& ids, std::int64_t now) {
  db_.write([&](Database& db) {
    db.exec("UPDATE rooms SET open=0 WHERE open<>0");
    for (const auto& id : ids) {
      db.prepare(
            "INSERT INTO rooms(id, owner_id, created_at, open) VALUES(?,NULL,?,1) "
            "ON CONFLICT(id) DO UPDATE SET open=1")
          .bind_all(id, now)
          .run();
    }
  });
}

std::optional<RoomRecord> RoomStore::find(const std::string& room) {
  return db_.read([&](Database& db) -> std::optional<RoomRecord> {
    auto s = db.prepare("SELECT id, owner_id, created_at, open FROM rooms WHERE id=?");
    s.bind(1, room);
    if (!s.step()) return std::nullopt;
    return RoomRecord{s.text(0), s.optional_text(1), s.integer(2), s.integer(3) != 0};
  });
}

RoomRole RoomStore::role_of(const std::string& room, const std::string& user_id) {
  return db_.read([&](Database& db) { return role_in(db, room, user_id); });
}

RoomRole RoomStore::claim_or_role(const std::string& room, const std::string& user_id,
                                  std::int64_t now) {
  // Members (every join after the first) only read; a claim looks again inside the writing
  // transaction, so two nodes claiming together make one owner.
  if (auto role = role_of(room, user_id); role != RoomRole::kNone) return role;
  return db_.write([&](Database& db) {
    auto role = role_in(db, room, user_id);
    if (role != RoomRole::kNone) return role;
    // A recorded room keeps the owner it has, or has none until the operator names one: an
    // open room is nobody's to take by arriving first.
    auto known = db.prepare("SELECT 1 FROM rooms WHERE id=?");
    known.bind(1, room);
    if (known.step()) return RoomRole::kNone;
    make_owner(db, room, user_id, now);
    return RoomRole::kOwner;
  });
}

// Pairs apply in order, so if a room appears twice the last account owns it and the earlier one
// stays as a member. Rooms not listed are untouched.
void RoomStore::set_owners(const std::vector<std::pair<std::string, std::string>>& owners,
                           std::int64_t now) {
  db_.write([&](Database& db) {
    for (const auto& [room, user_id] : owners) make_owner(db, room, user_id, now);
  });
}

std::vector<RoomMember> RoomStore::members(const std::string& room) {
  return db_.read([&](Database& db) {
    // The comparison yields 1 for the owner and 0 for others, so DESC puts the owner first; rowid
    // settles equal join times. A membership without a users row is left out by the join.
    auto s = db.prepare(
        "SELECT m.user_id, m.role, m.joined_at, u.display_name, u.username, u.avatar_version "
        "FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.room_id=? "
        "ORDER BY m.role='owner' DESC, m.joined_at, m.rowid");
    s.bind(1, room);
    std::vector<RoomMember> out;
    while (s.step()) {
      out.push_back(
          RoomMember{s.text(0), s.text(1) == "owner" ? RoomRole::kOwner : RoomRole::kMember,
                     s.integer(2), s.optional_text(3), s.optional_text(4), s.optional_integer(5)});
    }
    return out;
  });
}

// An owner is refused, so a room does not lose its owner this way; set_owners must name another
// first, which turns the old one into a removable member.
Removal RoomStore::remove_member(const std::string& room, const std::string& user_id) {
  return db_.write([&](Database& db) {
    auto role = role_in(db, room, user_id);
    if (role == RoomRole::kNone) return Removal::kNotMember;
    if (role == RoomRole::kOwner) return Removal::kOwner;
    db.prepare("DELETE FROM memberships WHERE room_id=? AND user_id=?")
        .bind_all(room, user_id)
        .run();
    // Links handed out by someone who no longer belongs must not keep admitting people.
    db.prepare("UPDATE invites SET revoked=1 WHERE kind='room' AND room_id=? AND issuer_id=?")
        .bind_all(room, user_id)
        .run();
    return Removal::kRemoved;
  });
}

}  // namespace tessary::store
