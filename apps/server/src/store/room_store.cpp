#include "store/room_store.hpp"

namespace tessary::store {
namespace {

RoomRole role_locked(Database& db, const std::string& room, const std::string& user_id) {
  auto s = db.prepare("SELECT role FROM memberships WHERE room_id=? AND user_id=?");
  s.bind_all(room, user_id);
  if (!s.step()) return RoomRole::kNone;
  return s.text(0) == "owner" ? RoomRole::kOwner : RoomRole::kMember;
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

void RoomStore::set_open_rooms(const std::vector<std::string>& ids, std::int64_t now) {
  std::lock_guard lock(db_.mu);
  Transaction tx(db_.db);
  db_.db.exec("UPDATE rooms SET open=0 WHERE open<>0");
  for (const auto& id : ids) {
    db_.db
        .prepare(
            "INSERT INTO rooms(id, owner_id, created_at, open) VALUES(?,NULL,?,1) "
            "ON CONFLICT(id) DO UPDATE SET open=1")
        .bind_all(id, now)
        .run();
  }
  tx.commit();
}

std::optional<RoomRecord> RoomStore::find(const std::string& room) {
  std::lock_guard lock(db_.mu);
  auto s = db_.db.prepare("SELECT id, owner_id, created_at, open FROM rooms WHERE id=?");
  s.bind(1, room);
  if (!s.step()) return std::nullopt;
  return RoomRecord{s.text(0), s.optional_text(1), s.integer(2), s.integer(3) != 0};
}

RoomRole RoomStore::role_of(const std::string& room, const std::string& user_id) {
  std::lock_guard lock(db_.mu);
  return role_locked(db_.db, room, user_id);
}

RoomRole RoomStore::claim_or_role(const std::string& room, const std::string& user_id,
                                  std::int64_t now) {
  std::lock_guard lock(db_.mu);
  auto role = role_locked(db_.db, room, user_id);
  if (role != RoomRole::kNone) return role;
  auto owner = db_.db.prepare("SELECT owner_id FROM rooms WHERE id=?");
  owner.bind(1, room);
  if (owner.step() && owner.optional_text(0)) return RoomRole::kNone;
  // No record, or an open room nobody owns yet: this account is the first to open it.
  Transaction tx(db_.db);
  db_.db
      .prepare(
          "INSERT INTO rooms(id, owner_id, created_at, open) VALUES(?,?,?,0) "
          "ON CONFLICT(id) DO UPDATE SET owner_id=excluded.owner_id")
      .bind_all(room, user_id, now)
      .run();
  db_.db
      .prepare(
          "INSERT OR REPLACE INTO memberships(room_id, user_id, joined_at, role) "
          "VALUES(?,?,?,'owner')")
      .bind_all(room, user_id, now)
      .run();
  tx.commit();
  return RoomRole::kOwner;
}

std::vector<RoomMember> RoomStore::members(const std::string& room) {
  std::lock_guard lock(db_.mu);
  auto s = db_.db.prepare(
      "SELECT m.user_id, m.role, m.joined_at, u.display_name, u.username, u.avatar_version "
      "FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.room_id=? "
      "ORDER BY m.role='owner' DESC, m.joined_at, m.rowid");
  s.bind(1, room);
  std::vector<RoomMember> out;
  while (s.step()) {
    out.push_back(RoomMember{s.text(0), s.text(1) == "owner" ? RoomRole::kOwner : RoomRole::kMember,
                             s.integer(2), s.optional_text(3), s.optional_text(4),
                             s.optional_integer(5)});
  }
  return out;
}

Removal RoomStore::remove_member(const std::string& room, const std::string& user_id) {
  std::lock_guard lock(db_.mu);
  auto role = role_locked(db_.db, room, user_id);
  if (role == RoomRole::kNone) return Removal::kNotMember;
  if (role == RoomRole::kOwner) return Removal::kOwner;
  Transaction tx(db_.db);
  db_.db.prepare("DELETE FROM memberships WHERE room_id=? AND user_id=?")
      .bind_all(room, user_id)
      .run();
  // Links handed out by someone who no longer belongs must not keep admitting people.
  db_.db.prepare("UPDATE invites SET revoked=1 WHERE kind='room' AND room_id=? AND issuer_id=?")
      .bind_all(room, user_id)
      .run();
  tx.commit();
  return Removal::kRemoved;
}

}  // namespace tessary::store
