#include "store/relay_log.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <map>

#include "log.hpp"

namespace tessary::store {
namespace {

// Pruning costs a scan of the room's rows, so it runs every this many frames...
constexpr std::int64_t kPruneEveryFrames = 64;
// ...or at once after a frame this large, so attachments cannot pile up in between.
constexpr std::size_t kPruneAfterBytes = 256 * 1024;
// One transaction holds at most this many frames and, beyond its first frame,
// this many bytes: the WAL holds a whole transaction, and a passed-on frame
// waits for its batch.
constexpr std::size_t kMaxBatch = 512;
constexpr std::size_t kMaxBatchBytes = 8 * 1024 * 1024;
// Frames waiting to be written; past the first bound the senders stop being read
// until the queue is down to the second. Every room's frames wait behind what is
// queued, so the bound is also the most a flood can delay anyone else.
constexpr std::size_t kQueueHighBytes = 16 * 1024 * 1024;
constexpr std::size_t kQueueLowBytes = 8 * 1024 * 1024;
// A checkpoint leaves the WAL file at most this large.
constexpr std::int64_t kWalLimitBytes = 64 * 1024 * 1024;
// Pages of a new log. Output frames run to hundreds of KiB, and freeing or reading one goes
// page by page; at SQLite's 4 KiB that was most of the log's work on a busy terminal.
constexpr int kNewLogPageBytes = 16 * 1024;
// The WAL is copied into the database once it has grown by this much.
constexpr std::int64_t kCheckpointAfterBytes = 4 * 1024 * 1024;
// Pages of pruned frames go back to the file system once this much was pruned and is
// still free.
constexpr std::int64_t kFreePagesAfterBytes = 16 * 1024 * 1024;
// Over the total budget, the oldest frames go until this share of it is left,
// so the scan for them runs seldom.
constexpr std::int64_t kBudgetAfterEvictionPercent = 90;
constexpr int kEvictChunk = 256;
// user_version from which frame sizes are kept in a table of their own.
constexpr std::int64_t kSchemaWithSizes = 1;

// Several reads on the replay thread's connection that must see one state of the
// log: the writer may prune between them.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Database& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadSnapshot() {
    try {
      db_.exec("COMMIT");
    } catch (const DbError&) {
      // Nothing was written; the connection ends the transaction when it closes.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Database& db_;
};

}  // namespace

// Commits skip the fsync: WAL still keeps every committed frame across a crash of
// the process (not necessarily a power cut).
RelayLog::RelayLog(const std::string& path, Retention retention)
    : db_(path, /*durable=*/false, kNewLogPageBytes),
      reader_(path, /*durable=*/false),
      retention_(retention) {
  bool incremental = [&] {
    auto mode = db_.prepare("PRAGMA auto_vacuum");
    return mode.step() && mode.integer(0) == 2;
  }();
  if (!incremental) {
    // Freed pages can only be given back in this mode; a log from before it is
    // rewritten once.
    db_.exec("PRAGMA auto_vacuum=INCREMENTAL");
    db_.exec("VACUUM");
  }
  db_.exec("PRAGMA journal_size_limit=" + std::to_string(kWalLimitBytes));
  {
    auto size = db_.prepare("PRAGMA page_size");
    if (size.step()) page_bytes_ = size.integer(0);
  }
  // SQLite checkpoints inside a commit, whose frames wait for the sync that ends it: so
  // every few MiB, whatever the page size, rather than every thousand pages.
  db_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointAfterBytes / page_bytes_));
  // The pages of pruned frames are soon taken by new ones; zeroing each first, as the
  // system's SQLite does by default, doubled what a busy room writes.
  db_.exec("PRAGMA secure_delete=FAST");
  db_.exec(R"sql(
    CREATE TABLE IF NOT EXISTS frames (
      room TEXT NOT NULL,
      seq INTEGER NOT NULL,
      ts INTEGER NOT NULL,
      conn_id INTEGER,
      device_id TEXT NOT NULL,
      text TEXT NOT NULL,
      PRIMARY KEY(room, seq)
    ) WITHOUT ROWID;
    CREATE TABLE IF NOT EXISTS rooms (
      room TEXT PRIMARY KEY,
      last_seq INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS counters (
      name TEXT PRIMARY KEY,
      value INTEGER NOT NULL
    );
  )sql");
  allow_frames_without_conn();
  add_frame_sizes();
  {
    auto conn = db_.prepare("SELECT value FROM counters WHERE name='conn_id'");
    if (conn.step()) written_conn_id_ = conn.integer(0);
  }
  auto total = db_.prepare("SELECT COALESCE(SUM(bytes), 0) FROM frame_sizes");
  total.step();
  total_bytes_ = total.integer(0);
  writer_ = std::thread([this] { run_writer(); });
  replayer_ = std::thread([this] { run_reads(); });
}

RelayLog::~RelayLog() { stop(); }

void RelayLog::stop() {
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  queue_cv_.notify_all();
  writer_.join();  // writes everything handed over first
  read_cv_.notify_all();
  replayer_.join();
}

void RelayLog::append(std::string room, RetainedFrame frame, Committed committed) {
  {
    std::lock_guard lock(queue_mu_);
    queued_bytes_ += frame.text.size();
    if (queued_bytes_ > kQueueHighBytes) over_high_ = true;
    queue_.push_back(Pending{std::move(room), std::move(frame), std::move(committed)});
    ++handed_over_;
  }
  queue_cv_.notify_one();
}

bool RelayLog::wait_for_room(std::function<void()> resume) {
  std::lock_guard lock(queue_mu_);
  if (!over_high_) return false;
  waiting_for_room_.push_back(std::move(resume));
  return true;
}

void RelayLog::run_writer() {
  std::vector<Pending> batch;
  for (;;) {
    std::size_t bytes = 0;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      // No waiting for more: every frame waits for its commit, and frames that
      // arrive during one commit make the next one together.
      while (!queue_.empty() && batch.size() < kMaxBatch &&
             (batch.empty() || bytes + queue_.front().frame.text.size() <= kMaxBatchBytes)) {
        bytes += queue_.front().frame.text.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    try {
      write_batch(batch);
    } catch (const DbError& e) {
      // Passed on all the same: the room goes on, only the replay of these is lost.
      log::error(std::string("relay log write failed: ") + e.what());
    }
    for (auto& p : batch) {
      if (p.committed) p.committed();
    }
    std::vector<std::function<void()>> resume;
    {
      std::lock_guard lock(queue_mu_);
      written_ += batch.size();
      queued_bytes_ -= bytes;
      if (queued_bytes_ <= kQueueLowBytes) {
        over_high_ = false;
        resume.swap(waiting_for_room_);
      }
    }
    batch.clear();
    written_cv_.notify_all();
    for (auto& r : resume) r();
  }
}

void RelayLog::write_batch(std::vector<Pending>& batch) {
  Transaction tx(db_);
  auto insert = db_.prepare(
      "INSERT OR REPLACE INTO frames(room, seq, ts, conn_id, device_id, text) VALUES(?,?,?,?,?,?)");
  auto insert_size =
      db_.prepare("INSERT OR REPLACE INTO frame_sizes(room, seq, bytes) VALUES(?,?,?)");
  std::map<std::string, std::pair<std::int64_t, bool>> touched;  // room -> last seq, prune?
  std::int64_t conn_id = written_conn_id_;
  const auto total_before = total_bytes_;
  const auto pruned_before = pruned_bytes_;
  try {
    for (auto& p : batch) {
      const auto& f = p.frame;
      insert.bind_all(p.room, f.seq, f.ts, f.conn_id, f.device_id, f.text);
      insert.run();
      insert.reset();
      insert_size.bind_all(p.room, f.seq, static_cast<std::int64_t>(f.text.size()));
      insert_size.run();
      insert_size.reset();
      total_bytes_ += static_cast<std::int64_t>(f.text.size());
      if (f.conn_id) conn_id = std::max(conn_id, *f.conn_id);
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
    if (total_bytes_ > retention_.total_bytes) keep_total_budget();
    if (conn_id > written_conn_id_) {
      db_.prepare("INSERT OR REPLACE INTO counters(name, value) VALUES('conn_id', ?)")
          .bind(1, conn_id)
          .run();
    }
    tx.commit();
    written_conn_id_ = conn_id;
  } catch (...) {
    total_bytes_ = total_before;
    pruned_bytes_ = pruned_before;
    throw;
  }
  if (pruned_bytes_ >= kFreePagesAfterBytes) free_pages();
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

void RelayLog::allow_frames_without_conn() {
  bool required = false;
  auto columns = db_.prepare("PRAGMA table_info(frames)");
  while (columns.step()) {
    if (columns.text(1) == "conn_id") required = columns.integer(3) != 0;
  }
  if (!required) return;
  // Logs from before kept 0 for the relay's notices, and conn ids that restarted
  // with every process: those say nothing about who sent a frame, so they go.
  // Copied once into a table that allows none.
  Transaction tx(db_);
  db_.exec(R"sql(
    CREATE TABLE frames_new (
      room TEXT NOT NULL,
      seq INTEGER NOT NULL,
      ts INTEGER NOT NULL,
      conn_id INTEGER,
      device_id TEXT NOT NULL,
      text TEXT NOT NULL,
      PRIMARY KEY(room, seq)
    ) WITHOUT ROWID;
    INSERT INTO frames_new(room, seq, ts, conn_id, device_id, text)
      SELECT room, seq, ts, NULL, CASE WHEN conn_id = 0 THEN 'relay' ELSE device_id END, text
      FROM frames;
    DROP TABLE frames;
    ALTER TABLE frames_new RENAME TO frames;
  )sql");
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
  auto removed =
      db_.prepare("SELECT COALESCE(SUM(bytes), 0) FROM frame_sizes WHERE room=?1 AND seq <= ?2");
  removed.bind_all(room, *last);
  removed.step();
  total_bytes_ -= removed.integer(0);
  pruned_bytes_ += removed.integer(0);
  for (const char* sql : {"DELETE FROM frames WHERE room=?1 AND seq <= ?2",
                          "DELETE FROM frame_sizes WHERE room=?1 AND seq <= ?2"}) {
    db_.prepare(sql).bind_all(room, *last).run();
  }
}

void RelayLog::keep_total_budget() {
  const auto target = retention_.total_bytes / 100 * kBudgetAfterEvictionPercent;
  auto oldest = db_.prepare(
      "SELECT f.room, f.seq, s.bytes FROM frames f JOIN frame_sizes s USING(room, seq)"
      " ORDER BY f.ts, f.room, f.seq LIMIT ?");
  auto drop_frame = db_.prepare("DELETE FROM frames WHERE room=?1 AND seq=?2");
  auto drop_size = db_.prepare("DELETE FROM frame_sizes WHERE room=?1 AND seq=?2");
  while (total_bytes_ > target) {
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows;
    oldest.bind(1, std::int64_t{kEvictChunk});
    while (oldest.step()) rows.emplace_back(oldest.text(0), oldest.integer(1), oldest.integer(2));
    oldest.reset();
    if (rows.empty()) break;
    for (const auto& [room, seq, bytes] : rows) {
      for (auto* s : {&drop_frame, &drop_size}) {
        s->bind_all(room, seq).run();
        s->reset();
      }
      total_bytes_ -= bytes;
      pruned_bytes_ += bytes;
      if (total_bytes_ <= target) break;
    }
  }
}

void RelayLog::free_pages() {
  try {
    pruned_bytes_ = 0;
    // In a room that keeps talking, new frames take the pages of pruned ones as fast as
    // they are freed; giving those back would only move the retained pages around the file.
    auto free = db_.prepare("PRAGMA freelist_count");
    if (free.step() && free.integer(0) * page_bytes_ < kFreePagesAfterBytes) return;
    db_.exec("PRAGMA incremental_vacuum");
  } catch (const DbError& e) {
    log::warn(std::string("relay log could not free pages: ") + e.what());
  }
}

void RelayLog::wait_written(std::unique_lock<std::mutex>& lock, std::uint64_t target) {
  ++flushing_;
  queue_cv_.notify_one();
  written_cv_.wait(lock, [&] { return written_ >= target; });
  --flushing_;
}

void RelayLog::flush() {
  std::unique_lock lock(queue_mu_);
  wait_written(lock, handed_over_);
}

void RelayLog::read_later(std::function<void(Database&)> read) {
  {
    std::lock_guard lock(queue_mu_);
    reads_.push_back(ReadRequest{handed_over_, std::move(read)});
  }
  read_cv_.notify_one();
}

template <typename T>
T RelayLog::read_now(std::function<T(Database&)> read) {
  std::promise<T> result;
  read_later([&](Database& db) {
    try {
      result.set_value(read(db));
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  return result.get_future().get();
}

void RelayLog::run_reads() {
  for (;;) {
    ReadRequest r;
    {
      std::unique_lock lock(queue_mu_);
      read_cv_.wait(lock, [this] { return stopping_ || !reads_.empty(); });
      if (reads_.empty()) return;
      r = std::move(reads_.front());
      reads_.pop_front();
      wait_written(lock, r.written_target);
    }
    r.read(reader_);
  }
}

void RelayLog::replay(std::string room, std::int64_t after, std::int64_t upto, Replayed done) {
  read_later([room = std::move(room), after, upto, done = std::move(done)](Database& db) {
    Backlog out;
    try {
      ReadSnapshot snapshot(db);
      auto oldest = db.prepare("SELECT MIN(seq) FROM frames WHERE room=?");
      oldest.bind(1, room);
      if (oldest.step()) out.oldest = oldest.optional_integer(0);
      auto s = db.prepare(
          "SELECT seq, ts, conn_id, device_id, text FROM frames"
          " WHERE room=? AND seq>? AND seq<=? ORDER BY seq");
      s.bind_all(room, after, upto);
      while (s.step()) {
        out.frames.push_back(
            RetainedFrame{s.integer(0), s.integer(1), s.optional_integer(2), s.text(3), s.text(4)});
      }
    } catch (const DbError& e) {
      // The newcomer still gets the live traffic; only the replay is missing.
      log::error(std::string("relay log replay failed: ") + e.what());
      out = {};
    }
    done(std::move(out));
  });
}

std::vector<RetainedFrame> RelayLog::after(const std::string& room, std::int64_t after) {
  std::promise<std::vector<RetainedFrame>> result;
  replay(room, after, std::numeric_limits<std::int64_t>::max(),
         [&](Backlog backlog) { result.set_value(std::move(backlog.frames)); });
  return result.get_future().get();
}

std::int64_t RelayLog::last_seq(const std::string& room) {
  return read_now<std::int64_t>([&](Database& db) {
    auto s = db.prepare("SELECT last_seq FROM rooms WHERE room=?");
    s.bind(1, room);
    return s.step() ? s.integer(0) : std::int64_t{0};
  });
}

std::int64_t RelayLog::last_conn_id() {
  return read_now<std::int64_t>([](Database& db) {
    auto s = db.prepare("SELECT value FROM counters WHERE name='conn_id'");
    return s.step() ? s.integer(0) : std::int64_t{0};
  });
}

std::vector<std::pair<std::string, std::int64_t>> RelayLog::last_seqs() {
  using Seqs = std::vector<std::pair<std::string, std::int64_t>>;
  return read_now<Seqs>([](Database& db) {
    Seqs out;
    auto s = db.prepare("SELECT room, last_seq FROM rooms");
    while (s.step()) out.emplace_back(s.text(0), s.integer(1));
    return out;
  });
}

}  // namespace tessary::store
