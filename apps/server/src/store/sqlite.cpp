// SQLite: the embedded engine, one file per database.
#include <sqlite3.h>

#include "store/database.hpp"

namespace tessary::store {
namespace {

// Writers from several threads wait for each other instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// Reads the extended code and the message from the connection, so it must run before any other
// SQLite call on that connection replaces them. Duplicate keys become kUnique, so a caller can
// tell them from other failures such as a foreign key violation, which is kOther. A null handle
// means SQLite could not even allocate one.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  auto code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  bool unique = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                unique ? DbFault::kUnique : DbFault::kOther);
}

// One compiled statement. Parameter indexes count from 1, result columns from 0.
class SqliteStatement final : public StatementImpl {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    // Compiles only the first statement in the text; the null tail argument drops whatever follows
    // it.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      fail(db, "prepare");
    }
    stmt_.reset(raw);
  }

  void bind_text(int index, std::string_view value) override {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
    if (sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      fail(db_, "bind");
    }
  }
  void bind_integer(int index, std::int64_t value) override {
    if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) fail(db_, "bind");
  }
  void bind_null(int index) override {
    if (sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) fail(db_, "bind");
  }
  bool step() override {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void reset() override {
    // The result is ignored because it only repeats a failure that step() already threw. Bindings
    // survive a reset, so they are cleared separately and a parameter left unbound next time is
    // NULL.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
  }
  bool is_null(int column) const override {
    return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
  }
  std::string text(int column) const override {
    // The text is fetched first because that call may convert the value, and the byte count must
    // describe the converted form. NULL comes back as an empty string; only is_null() tells the
    // two apart.
    auto p = sqlite3_column_text(stmt_.get(), column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)))
             : std::string();
  }
  std::int64_t integer(int column) const override {
    return sqlite3_column_int64(stmt_.get(), column);
  }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const std::string& path, bool durable, int new_page_bytes) {
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one connection at
    // the same time.
    int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still return a handle; owning it before the check lets it be closed when
    // fail() throws.
    db_.reset(raw);
    if (rc != SQLITE_OK) fail(raw, "cannot open " + path);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Only before the file's first write, which switching to WAL is.
    if (new_page_bytes > 0) exec("PRAGMA page_size=" + std::to_string(new_page_bytes));
    exec("PRAGMA journal_mode=WAL");
    // Under WAL, NORMAL can lose the latest commits on a power cut but keeps the file consistent.
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    // Enforcement is a per-connection setting, so each new connection turns it on.
    exec("PRAGMA foreign_keys=ON");
  }

  Engine engine() const override { return Engine::kSqlite; }
  void exec(std::string_view sql) override {
    std::string s(sql);
    if (sqlite3_exec(db_.get(), s.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(db_.get(), "sql");
    }
  }
  std::unique_ptr<StatementImpl> prepare(std::string_view sql) override {
    return std::make_unique<SqliteStatement>(db_.get(), sql);
  }
  std::int64_t changes() const override { return sqlite3_changes64(db_.get()); }
  // Takes the write lock at the start, where the busy timeout applies. A transaction that began by
  // reading could be refused at its first write without waiting.
  void begin_write() override { exec("BEGIN IMMEDIATE"); }
  bool usable() const override { return true; }

 private:
  struct Closer {
    // The v2 close waits for statements still open, so one may be finalized after its connection
    // is gone.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace

Database::Database(const std::string& path, bool durable, int new_page_bytes)
    : conn_(std::make_unique<SqliteConnection>(path, durable, new_page_bytes)) {}

}  // namespace tessary::store
