#include "store/relay_log.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "log.hpp"

namespace tessary::store {
namespace {

// Pruning costs a scan of the room's rows, so it runs every this many frames...
constexpr std::int64_t kPruneEveryFrames = 64;
// ...or at once after a frame this large, so attachments cannot pile up in between.
constexpr std::size_t kPruneAfterBytes = 256 * 1024;
// One transaction holds at most this many frames, so readers never wait long.
constexpr std::size_t kMaxBatch = 512;
// How long the writer waits for more frames before writing what it has; only
// the replay of the newest frames waits for it, and a reader that needs them
// (flush) cuts it short.
constexpr auto kGatherDelay = std::chrono::milliseconds(2);
// user_version from which frame sizes are kept in a table of their own.
constexpr std::int64_t kSchemaWithSizes = 1;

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
  add_frame_sizes();
  writer_ = std::thread([this] { run(); });
}

RelayLog::~RelayLog() {
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  writer_.join();
}

void RelayLog::append(std::string room, std::int64_t seq, std::int64_t ts, std::int64_t conn_id,
                      std::string device_id, std::string text) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(Pending{
        std::move(room), RetainedFrame{seq, ts, conn_id, std::move(device_id), std::move(text)}});
    ++handed_over_;
  }
  queue_cv_.notify_one();
}

void RelayLog::run() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      // A busy room sends many frames a millisecond: gathering them for a moment
      // makes one transaction (and one wake-up of this thread) of many.
      queue_cv_.wait_for(lock, kGatherDelay, [this] {
        return stopping_ || flushing_ > 0 || queue_.size() >= kMaxBatch;
      });
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    try {
      write_batch(batch);
    } catch (const DbError& e) {
      // The frames were delivered already; only their replay is lost.
      log::error(std::string("relay log write failed: ") + e.what());
    }
    {
      std::lock_guard lock(queue_mu_);
      written_ += batch.size();
    }
    batch.clear();
    written_cv_.notify_all();
  }
}

void RelayLog::write_batch(std::vector<Pending>& batch) {
  std::lock_guard lock(db_mu_);
  Transaction tx(db_);
  auto insert = db_.prepare(
      "INSERT OR REPLACE INTO frames(room, seq, ts, conn_id, device_id, text) VALUES(?,?,?,?,?,?)");
  auto insert_size =
      db_.prepare("INSERT OR REPLACE INTO frame_sizes(room, seq, bytes) VALUES(?,?,?)");
  std::map<std::string, std::pair<std::int64_t, bool>> touched;  // room -> last seq, prune?
  for (auto& p : batch) {
    const auto& f = p.frame;
    insert.bind_all(p.room, f.seq, f.ts, f.conn_id, f.device_id, f.text);
    insert.run();
    insert.reset();
    insert_size.bind_all(p.room, f.seq, static_cast<std::int64_t>(f.text.size()));
    insert_size.run();
    insert_size.reset();
    auto& t = touched[p.room];
    t.first = std::max(t.first, f.seq);
    t.second = t.second || f.seq % kPruneEveryFrames == 0 || f.text.size() >= kPruneAfterBytes;
  }
  // The room's counter lives apart from its frames: pruning may empty the room,
  // and numbers must never be handed out twice.
  auto counter = db_.prepare(
      "INSERT INTO rooms(room, last_seq) VALUES(?1, ?2) "
      "ON CONFLICT(room) DO UPDATE SET last_seq=MAX(last_seq, excluded.last_seq)");
  for (const auto& [room, t] : touched) {
    counter.bind_all(room, t.first);
    counter.run();
    counter.reset();
    if (t.second) prune(room);
  }
  tx.commit();
}

void RelayLog::add_frame_sizes() {
  auto version = db_.prepare("PRAGMA user_version");
  version.step();
  if (version.integer(0) >= kSchemaWithSizes) return;
  // Sizes live apart from the frames so that retention can add them up without
  // reading every retained attachment from disk.
  Transaction tx(db_);
  db_.exec(R"sql(
    CREATE TABLE IF NOT EXISTS frame_sizes (
      room TEXT NOT NULL,
      seq INTEGER NOT NULL,
      bytes INTEGER NOT NULL,
      PRIMARY KEY(room, seq)
    ) WITHOUT ROWID;
    INSERT OR REPLACE INTO frame_sizes(room, seq, bytes)
      SELECT room, seq, length(CAST(text AS BLOB)) FROM frames;
  )sql");
  db_.exec("PRAGMA user_version = " + std::to_string(kSchemaWithSizes));
  tx.commit();
}

void RelayLog::prune(const std::string& room) {
  // The newest frame that falls outside either bound; it and all before it go.
  auto cutoff = db_.prepare(
      "SELECT MAX(seq) FROM ("
      " SELECT seq FROM (SELECT seq FROM frame_sizes WHERE room=?1 ORDER BY seq DESC"
      "                  LIMIT 1 OFFSET ?2)"
      " UNION ALL"
      " SELECT seq FROM (SELECT seq, SUM(bytes) OVER (ORDER BY seq DESC) AS total"
      "                  FROM frame_sizes WHERE room=?1)"
      " WHERE total > ?3)");
  cutoff.bind_all(room, retention_.frames_per_room, retention_.bytes_per_room);
  auto last = cutoff.step() ? cutoff.optional_integer(0) : std::nullopt;
  if (!last) return;
  for (const char* sql : {"DELETE FROM frames WHERE room=?1 AND seq <= ?2",
                          "DELETE FROM frame_sizes WHERE room=?1 AND seq <= ?2"}) {
    db_.prepare(sql).bind_all(room, *last).run();
  }
}

void RelayLog::flush() {
  std::unique_lock lock(queue_mu_);
  auto target = handed_over_;
  ++flushing_;
  queue_cv_.notify_one();
  written_cv_.wait(lock, [&] { return written_ >= target; });
  --flushing_;
}

std::int64_t RelayLog::last_seq(const std::string& room) {
  flush();
  std::lock_guard lock(db_mu_);
  auto s = db_.prepare("SELECT last_seq FROM rooms WHERE room=?");
  s.bind(1, room);
  return s.step() ? s.integer(0) : 0;
}

std::vector<RetainedFrame> RelayLog::after(const std::string& room, std::int64_t after) {
  flush();
  std::lock_guard lock(db_mu_);
  auto s = db_.prepare(
      "SELECT seq, ts, conn_id, device_id, text FROM frames WHERE room=? AND seq>? ORDER BY seq");
  s.bind_all(room, after);
  std::vector<RetainedFrame> out;
  while (s.step()) {
    out.push_back(RetainedFrame{s.integer(0), s.integer(1), s.integer(2), s.text(3), s.text(4)});
  }
  return out;
}

}  // namespace tessary::store
