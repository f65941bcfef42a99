#include "store/relay_log.hpp"

namespace tessary::store {
namespace {

// Pruning costs a scan of the room's rows, so it runs every this many frames...
constexpr std::int64_t kPruneEveryFrames = 64;
// ...or at once after a frame this large, so attachments cannot pile up in between.
constexpr std::size_t kPruneAfterBytes = 256 * 1024;

}  // namespace

// Relay frames are not acknowledged to anyone, so commits skip the fsync: WAL
// still keeps every committed frame across a crash of the process.
RelayLog::RelayLog(const std::string& path, Retention retention)
    : db_(path, /*durable=*/false), retention_(retention) {
  db_.exec(R"sql(
    CREATE TABLE IF NOT EXISTS frames (
      room TEXT NOT NULL,
      seq INTEGER NOT NULL,
      ts INTEGER NOT NULL,
      conn_id INTEGER NOT NULL,
      device_id TEXT NOT NULL,
      text TEXT NOT NULL,
      PRIMARY KEY(room, seq)
    ) WITHOUT ROWID;
    CREATE TABLE IF NOT EXISTS rooms (
      room TEXT PRIMARY KEY,
      last_seq INTEGER NOT NULL
    );
  )sql");
}

void RelayLog::append(const std::string& room, std::int64_t seq, std::int64_t ts,
                      std::int64_t conn_id, const std::string& device_id, const std::string& text) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  // The room's counter lives apart from its frames: pruning may empty the room,
  // and numbers must never be handed out twice.
  db_.prepare(
         "INSERT INTO rooms(room, last_seq) VALUES(?1, ?2) "
         "ON CONFLICT(room) DO UPDATE SET last_seq=excluded.last_seq")
      .bind_all(room, seq)
      .run();
  db_.prepare("INSERT INTO frames(room, seq, ts, conn_id, device_id, text) VALUES(?,?,?,?,?,?)")
      .bind_all(room, seq, ts, conn_id, device_id, text)
      .run();
  if (seq % kPruneEveryFrames == 0 || text.size() >= kPruneAfterBytes) prune_locked(room);
  tx.commit();
}

void RelayLog::prune_locked(const std::string& room) {
  db_.prepare(
         "DELETE FROM frames WHERE room=?1 AND seq <= "
         "(SELECT seq FROM frames WHERE room=?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)")
      .bind_all(room, retention_.frames_per_room)
      .run();
  db_.prepare(
         "DELETE FROM frames WHERE room=?1 AND seq <= (SELECT seq FROM "
         "(SELECT seq, SUM(length(CAST(text AS BLOB))) OVER (ORDER BY seq DESC) AS total "
         "FROM frames WHERE room=?1) WHERE total > ?2 ORDER BY seq DESC LIMIT 1)")
      .bind_all(room, retention_.bytes_per_room)
      .run();
}

std::int64_t RelayLog::last_seq(const std::string& room) {
  std::lock_guard lock(mu_);
  auto s = db_.prepare("SELECT last_seq FROM rooms WHERE room=?");
  s.bind(1, room);
  return s.step() ? s.integer(0) : 0;
}

std::vector<RetainedFrame> RelayLog::after(const std::string& room, std::int64_t after) {
  std::lock_guard lock(mu_);
  auto s = db_.prepare(
      "SELECT seq, ts, conn_id, device_id, text FROM frames WHERE room=? AND seq>? ORDER BY seq");
  s.bind_all(room, after);
  std::vector<RetainedFrame> out;
  while (s.step())
    out.push_back(RetainedFrame{s.integer(0), s.integer(1), s.integer(2), s.text(3), s.text(4)});
  return out;
}

}  // namespace tessary::store
