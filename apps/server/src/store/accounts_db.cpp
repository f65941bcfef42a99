#include "store/accounts_db.hpp"

namespace tessary::store {
namespace {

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

}  // namespace

// Account writes are acknowledged to the user, so each commit is synced to disk.
AccountsDb::AccountsDb(const std::string& path) : db(path, /*durable=*/true) {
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

}  // namespace tessary::store
