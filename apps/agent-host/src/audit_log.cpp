/*
 * Appends audit entries to one SQLite table and finds invocations left without an end. The
 * constructor opens the file, creates the schema and prepares a single insert, which write then
 * reuses for each entry. Because that statement is shared, calls to write on one AuditLog must not
 * overlap. unfinished prepares its own query and pairs 'started' rows with 'ended' rows by
 * invocation_id, so it depends on writers using exactly those event names.
 */
#include "audit_log.h"

#include <sys/stat.h>

#include <iostream>
#include <stdexcept>

namespace agent_host {
namespace {

// Waiting this long for another writer (a second agent host on the same file) beats failing.
constexpr int BUSY_TIMEOUT_MS = 2000;

// IF NOT EXISTS lets this run at each start on an existing file. The index serves the lookup by
// invocation_id in unfinished.
constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  ts_ms INTEGER NOT NULL,
  invocation_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  adapter_id TEXT NOT NULL,
  caller TEXT NOT NULL,
  event TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_invocation ON audit(invocation_id);
)";

}  // namespace

AuditLog::AuditLog(const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    // Narrowed only when the directory was created here; an existing one keeps its mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Taken over before rc is tested, because SQLite usually returns a handle even when opening
  // fails, and it must still be closed.
  db_.reset(raw);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open audit database " + file.string() + ": " +
                             (raw ? sqlite3_errmsg(raw) : "out of memory"));
  ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
  // Set before the first statements, so they too wait for a lock held by another writer.
  sqlite3_busy_timeout(db_.get(), BUSY_TIMEOUT_MS);
  char* err = nullptr;
  if (sqlite3_exec(db_.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_.get(), SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_.get());
    sqlite3_free(err);
    throw std::runtime_error("cannot prepare audit database " + file.string() + ": " + msg);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "INSERT INTO audit (ts_ms, invocation_id, room_id, adapter_id, caller, "
                         "event, detail) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot prepare audit insert: ") +
                             sqlite3_errmsg(db_.get()));
  // Declared after db_, so it is finalized first; sqlite3_close would refuse while a statement is
  // still open.
  insert_.reset(stmt);
}

void AuditLog::write(const AuditEntry& e) {
  sqlite3_stmt* s = insert_.get();
  // A statement that has been stepped must be reset before new values can be bound.
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, e.ts_ms);
  int i = 2;
  // The order must follow the column list of the insert; numbering starts at 2 because ts_ms took
  // 1.
  for (const std::string* v :
       {&e.invocation_id, &e.room_id, &e.adapter_id, &e.caller, &e.event, &e.detail})
    sqlite3_bind_text(s, i++, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s) != SQLITE_DONE)
    std::cerr << "agent-host: audit write failed: " << sqlite3_errmsg(db_.get()) << "\n";
}

}  // namespace agent_host

namespace agent_host {

std::vector<AuditEntry> AuditLog::unfinished() {
  std::vector<AuditEntry> out;
  sqlite3_stmt* raw = nullptr;
  // A failed prepare gives an empty list, which looks the same to the caller as nothing
  // unfinished.
  if (sqlite3_prepare_v2(db_.get(),
                         "SELECT ts_ms, invocation_id, room_id, adapter_id, caller FROM audit a "
                         "WHERE event = 'started' AND NOT EXISTS (SELECT 1 FROM audit b WHERE "
                         "b.invocation_id = a.invocation_id AND b.event = 'ended')",
                         -1, &raw, nullptr) != SQLITE_OK)
    return out;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt(raw);
  auto text = [&](int col) {
    const auto* t = sqlite3_column_text(raw, col);
    return std::string(t ? reinterpret_cast<const char*>(t) : "");
  };
  while (sqlite3_step(raw) == SQLITE_ROW)
    out.push_back(
        {sqlite3_column_int64(raw, 0), text(1), text(2), text(3), text(4), "started", ""});
  return out;
}

}  // namespace agent_host
