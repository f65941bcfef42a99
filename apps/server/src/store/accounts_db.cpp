#include "store/accounts_db.hpp"

#include <chrono>
#include <random>

#include "log.hpp"

namespace tessary::store {
namespace {

using namespace std::chrono_literals;

// A write that keeps losing to concurrent ones gives up after this many runs; between runs it
// waits a random time below a bound that doubles up to the longest, so that many writers of one
// row (a popular invitation) spread out instead of colliding again.
constexpr int kWriteAttempts = 30;
constexpr int kLongestRetryWaitMs = 64;
// Reconnection waits this long at first, doubling up to the longest.
constexpr auto kFirstBackoff = 250ms;
constexpr auto kLongestBackoff = 5s;
// While the database is up, an idle connection is tried this often, so that a loss is
// noticed (and /healthz says so) without waiting for a request.
constexpr auto kPingInterval = 2s;
// Held while PostgreSQL migrates, so that nodes starting together migrate once.
constexpr const char* kMigrationLock = "7354102983461";

bool has_column(Database& db, const char* table, const char* column) {
  auto s = db.prepare(std::string("PRAGMA table_info(") + table + ")");
  while (s.step()) {
    if (s.text(1) == column) return true;
  }
  return false;
}

// Columns added after a table first shipped; older files gain them on open. Returns whether the
// column was added now, so a one-time backfill can follow.
bool add_column_if_missing(Database& db, const char* table, const char* column,
                           const char* declaration) {
  if (has_column(db, table, column)) return false;
  db.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + declaration);
  return true;
}

void migrate_sqlite(Database& db) {
  db.exec(R"sql(
    CREATE TABLE IF NOT EXISTS users (
      id TEXT PRIMARY KEY,
      email TEXT NOT NULL UNIQUE,
      password_hash TEXT,
      display_name TEXT,
      username TEXT,
      username_lower TEXT UNIQUE,
      avatar_version INTEGER,
      created_at INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS sessions (
      token_hash TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS links (
      token_hash TEXT PRIMARY KEY,
      email TEXT NOT NULL,
      kind TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL,
      used_at INTEGER
    );
    CREATE TABLE IF NOT EXISTS pubkeys (
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      pubkey_b64 TEXT NOT NULL,
      device_label TEXT,
      created_at INTEGER NOT NULL,
      revoked_at INTEGER,
      UNIQUE(user_id, pubkey_b64)
    );
    CREATE TABLE IF NOT EXISTS invites (
      token TEXT PRIMARY KEY,
      kind TEXT NOT NULL,
      room_id TEXT,
      issuer_id TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      expires_at INTEGER NOT NULL,
      max_uses INTEGER NOT NULL,
      used_count INTEGER NOT NULL DEFAULT 0,
      revoked INTEGER NOT NULL DEFAULT 0,
      note TEXT
    );
    CREATE INDEX IF NOT EXISTS invites_by_issuer ON invites(issuer_id, created_at);
    CREATE TABLE IF NOT EXISTS redemptions (
      token TEXT NOT NULL REFERENCES invites(token),
      user_id TEXT NOT NULL,
      redeemed_at INTEGER NOT NULL,
      ip_hash TEXT,
      PRIMARY KEY(token, user_id)
    );
    CREATE TABLE IF NOT EXISTS memberships (
      room_id TEXT NOT NULL,
      user_id TEXT NOT NULL,
      joined_at INTEGER NOT NULL,
      PRIMARY KEY(room_id, user_id)
    );
    CREATE INDEX IF NOT EXISTS memberships_by_user ON memberships(user_id);
    CREATE TABLE IF NOT EXISTS rooms (
      id TEXT PRIMARY KEY,
      owner_id TEXT,
      created_at INTEGER NOT NULL,
      open INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE IF NOT EXISTS agent_tokens (
      id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      token_hash TEXT NOT NULL UNIQUE,
      label TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      last_used_at INTEGER
    );
    CREATE INDEX IF NOT EXISTS agent_tokens_by_user ON agent_tokens(user_id, created_at);
    CREATE TABLE IF NOT EXISTS mail_queue (
      id TEXT PRIMARY KEY,
      sender TEXT NOT NULL,
      recipient TEXT NOT NULL,
      message TEXT NOT NULL,
      created_at INTEGER NOT NULL,
      next_attempt_at INTEGER NOT NULL,
      attempts INTEGER NOT NULL DEFAULT 0,
      claimed_by TEXT,
      claimed_until INTEGER
    );
    CREATE INDEX IF NOT EXISTS mail_queue_due ON mail_queue(next_attempt_at);
  )sql");
  Transaction tx(db);
  if (add_column_if_missing(db, "users", "email_verified", "INTEGER NOT NULL DEFAULT 0")) {
    // Accounts without a password were made by an e-mailed link, which proved the address.
    db.exec("UPDATE users SET email_verified=1 WHERE password_hash IS NULL");
  }
  // 'reset' for a session that a reset link opened: it may set a new password without the old
  // one for a short while.
  add_column_if_missing(db, "sessions", "source", "TEXT");
  db.exec("CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id)");
  // Memberships recorded by invitations before rooms had owners are plain memberships.
  add_column_if_missing(db, "memberships", "role", "TEXT NOT NULL DEFAULT 'member'");
  tx.commit();
}

// PostgreSQL's schema, one step per version; a database holds the steps it has run. Times are
// milliseconds (BIGINT: INTEGER is 32-bit here); `rowid` keeps insertion order as SQLite's does.
constexpr const char* kPostgresSteps[] = {
    R"sql(
    CREATE TABLE users (
      id TEXT PRIMARY KEY,
      email TEXT NOT NULL UNIQUE,
      password_hash TEXT,
      display_name TEXT,
      username TEXT,
      username_lower TEXT UNIQUE,
      avatar_version BIGINT,
      created_at BIGINT NOT NULL,
      email_verified INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE sessions (
      token_hash TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      created_at BIGINT NOT NULL,
      expires_at BIGINT NOT NULL,
      source TEXT
    );
    CREATE INDEX sessions_by_user ON sessions(user_id);
    CREATE TABLE links (
      token_hash TEXT PRIMARY KEY,
      email TEXT NOT NULL,
      kind TEXT NOT NULL,
      created_at BIGINT NOT NULL,
      expires_at BIGINT NOT NULL,
      used_at BIGINT
    );
    CREATE TABLE pubkeys (
      id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      pubkey_b64 TEXT NOT NULL,
      device_label TEXT,
      created_at BIGINT NOT NULL,
      revoked_at BIGINT,
      UNIQUE(user_id, pubkey_b64)
    );
    CREATE TABLE invites (
      rowid BIGINT GENERATED ALWAYS AS IDENTITY,
      token TEXT PRIMARY KEY,
      kind TEXT NOT NULL,
      room_id TEXT,
      issuer_id TEXT NOT NULL,
      created_at BIGINT NOT NULL,
      expires_at BIGINT NOT NULL,
      max_uses BIGINT NOT NULL,
      used_count BIGINT NOT NULL DEFAULT 0,
      revoked INTEGER NOT NULL DEFAULT 0,
      note TEXT
    );
    CREATE INDEX invites_by_issuer ON invites(issuer_id, created_at);
    CREATE TABLE redemptions (
      rowid BIGINT GENERATED ALWAYS AS IDENTITY,
      token TEXT NOT NULL REFERENCES invites(token),
      user_id TEXT NOT NULL,
      redeemed_at BIGINT NOT NULL,
      ip_hash TEXT,
      PRIMARY KEY(token, user_id)
    );
    CREATE TABLE memberships (
      rowid BIGINT GENERATED ALWAYS AS IDENTITY,
      room_id TEXT NOT NULL,
      user_id TEXT NOT NULL,
      joined_at BIGINT NOT NULL,
      role TEXT NOT NULL DEFAULT 'member',
      PRIMARY KEY(room_id, user_id)
    );
    CREATE INDEX memberships_by_user ON memberships(user_id);
    CREATE TABLE rooms (
      id TEXT PRIMARY KEY,
      owner_id TEXT,
      created_at BIGINT NOT NULL,
      open INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE agent_tokens (
      rowid BIGINT GENERATED ALWAYS AS IDENTITY,
      id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
      token_hash TEXT NOT NULL UNIQUE,
      label TEXT NOT NULL,
      created_at BIGINT NOT NULL,
      last_used_at BIGINT
    );
    CREATE INDEX agent_tokens_by_user ON agent_tokens(user_id, created_at);
    -- Values every node must share, such as the key of the redeemer address hash.
    CREATE TABLE server_secrets (
      name TEXT PRIMARY KEY,
      value TEXT NOT NULL
    );
  )sql",
    // Pictures live here rather than in each node's data directory.
    R"sql(
    CREATE TABLE avatars (
      user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
      png_b64 TEXT NOT NULL
    );
  )sql",
    // Mails waiting for the SMTP relay, sent by whichever node claims each.
    R"sql(
    CREATE TABLE mail_queue (
      id TEXT PRIMARY KEY,
      sender TEXT NOT NULL,
      recipient TEXT NOT NULL,
      message TEXT NOT NULL,
      created_at BIGINT NOT NULL,
      next_attempt_at BIGINT NOT NULL,
      attempts BIGINT NOT NULL DEFAULT 0,
      claimed_by TEXT,
      claimed_until BIGINT
    );
    CREATE INDEX mail_queue_due ON mail_queue(next_attempt_at);
  )sql",
};

void migrate_postgres(Database& db) {
  db.exec(std::string("SELECT pg_advisory_lock(") + kMigrationLock + ")");
  try {
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_steps (version BIGINT PRIMARY KEY, "
        "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
    auto s = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_steps");
    s.step();
    auto done = s.integer(0);
    std::int64_t version = 0;
    for (const char* step : kPostgresSteps) {
      if (++version <= done) continue;
      Transaction tx(db);
      db.exec(step);
      db.prepare("INSERT INTO schema_steps(version) VALUES(?)").bind(1, version).run();
      tx.commit();
      log::info("database schema at version " + std::to_string(version));
    }
  } catch (...) {
    try {
      db.exec(std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")");
    } catch (const DbError&) {
      // Closing the connection releases the lock as well.
    }
    throw;
  }
  db.exec(std::string("SELECT pg_advisory_unlock(") + kMigrationLock + ")");
}

}  // namespace

// Account writes are acknowledged to the user, so each commit is synced to disk.
AccountsDb::AccountsDb(const std::string& path) : engine_(Engine::kSqlite) {
  auto db = std::make_unique<Database>(path, /*durable=*/true);
  migrate_sqlite(*db);
  idle_.push_back(std::move(db));
  open_ = 1;
}

AccountsDb::AccountsDb(const std::string& url, std::size_t connections)
    : engine_(Engine::kPostgres),
      url_(url),
      max_connections_(std::max<std::size_t>(1, connections)) {
  auto db = std::make_unique<Database>(connect_postgres(url_));
  migrate_postgres(*db);
  idle_.push_back(std::move(db));
  open_ = 1;
  watcher_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

AccountsDb::~AccountsDb() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    wake_watcher_.notify_all();
    watcher_.join();
  }
}

bool AccountsDb::available() const {
  std::lock_guard lock(mu_);
  return !down_;
}

std::unique_ptr<Database> AccountsDb::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    // While the database is lost, requests fail at once; the watcher reconnects.
    if (down_) throw DbError("the database is unavailable", DbFault::kUnavailable);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
    if (open_ < max_connections_) break;
    free_.wait(lock);
  }
  ++open_;
  lock.unlock();
  try {
    return std::make_unique<Database>(connect_postgres(url_));
  } catch (const DbError& e) {
    lock.lock();
    --open_;
    lock.unlock();
    lost(e.what());
    throw;
  }
}

void AccountsDb::release(std::unique_ptr<Database> db) {
  {
    std::lock_guard lock(mu_);
    if (db->usable() && !down_) {
      idle_.push_back(std::move(db));
    } else {
      --open_;
    }
  }
  free_.notify_one();
}

void AccountsDb::lost(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (down_) return;
    down_ = true;
    open_ -= idle_.size();
    idle_.clear();
  }
  log::error("database unavailable: " + why);
  free_.notify_all();
  wake_watcher_.notify_all();
}

void AccountsDb::run(bool write, const std::function<void(Database&)>& body) {
  for (int attempt = 1;; ++attempt) {
    auto db = acquire();
    try {
      if (write) {
        Transaction tx(*db);
        body(*db);
        tx.commit();
      } else {
        body(*db);
      }
      release(std::move(db));
      return;
    } catch (const DbError& e) {
      release(std::move(db));
      if (e.fault == DbFault::kUnavailable) lost(e.what());
      if (e.fault != DbFault::kRetry || attempt == kWriteAttempts) throw;
    } catch (...) {
      // The connection goes back whatever failed: SQLite's is the only one.
      release(std::move(db));
      throw;
    }
    thread_local std::minstd_rand random(std::random_device{}());
    int bound = std::min(1 << std::min(attempt, 6), kLongestRetryWaitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % (bound + 1)));
  }
}

void AccountsDb::watch(const std::stop_token& stop) {
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  std::mutex sleep_mu;
  while (!stop.stop_requested()) {
    bool down = !available();
    {
      std::unique_lock lock(sleep_mu);
      wake_watcher_.wait_for(lock, stop, down ? backoff : kPingInterval,
                             [&] { return down != !available(); });
    }
    if (stop.stop_requested()) return;
    if (!available()) {
      try {
        auto db = std::make_unique<Database>(connect_postgres(url_));
        db->exec("SELECT 1");
        {
          std::lock_guard lock(mu_);
          down_ = false;
          idle_.push_back(std::move(db));
          ++open_;
        }
        backoff = kFirstBackoff;
        log::info("database reachable again");
        free_.notify_all();
      } catch (const DbError&) {
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
      }
      continue;
    }
    std::unique_ptr<Database> db;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) continue;  // connections are in use: requests will notice a loss
      db = std::move(idle_.back());
      idle_.pop_back();
    }
    try {
      db->exec("SELECT 1");
      release(std::move(db));
    } catch (const DbError& e) {
      release(std::move(db));
      lost(e.what());
    }
  }
}

}  // namespace tessary::store
