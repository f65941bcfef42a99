#include "store/accounts_db.hpp"

namespace tessary::store {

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
  )sql");
}

}  // namespace tessary::store
