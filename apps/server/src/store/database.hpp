#pragma once
// The server's SQL store: one API over two engines. SQLite is embedded and serves one
// node; PostgreSQL is shared by several. Statements are written once with `?` placeholders
// and are rewritten for the engine that runs them; values are always bound, never spliced.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::store {

enum class Engine { kSqlite, kPostgres };

// What a failure means to the caller.
enum class DbFault {
  kOther,        // disk full, corrupt file, bad SQL: a 500
  kUnique,       // a unique constraint refused the row
  kRetry,        // a concurrent transaction won; running again may succeed
  kUnavailable,  // the database cannot be reached: a 503 until it returns
};

// Thrown for failures: the HTTP layer turns it into a 500 (503 when unavailable),
// start-up into an exit with the message.
struct DbError : std::runtime_error {
  explicit DbError(const std::string& message, DbFault fault = DbFault::kOther)
      : std::runtime_error(message), fault(fault) {}
  DbFault fault;
};

using Null = std::monostate;

// What an engine implements for one prepared statement.
class StatementImpl {
 public:
  virtual ~StatementImpl() = default;
  virtual void bind_text(int index, std::string_view value) = 0;
  virtual void bind_integer(int index, std::int64_t value) = 0;
  virtual void bind_null(int index) = 0;
  virtual bool step() = 0;
  virtual void reset() = 0;
  virtual bool is_null(int column) const = 0;
  virtual std::string text(int column) const = 0;
  virtual std::int64_t integer(int column) const = 0;
};

// What an engine implements for one connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Engine engine() const = 0;
  virtual void exec(std::string_view sql) = 0;
  virtual std::unique_ptr<StatementImpl> prepare(std::string_view sql) = 0;
  virtual std::int64_t changes() const = 0;
  // Starts a transaction that writes: SQLite takes the write lock at once, PostgreSQL runs
  // it serializable so that nodes writing at the same time cannot both win.
  virtual void begin_write() = 0;
  // False once the connection is known to be lost.
  virtual bool usable() const = 0;
};

class Statement;

class Database {
 public:
  // A SQLite file in WAL mode, created if missing; `durable` adds an fsync per commit.
  // A file created here gets pages of `new_page_bytes`, when given.
  Database(const std::string& path, bool durable, int new_page_bytes = 0);
  explicit Database(std::unique_ptr<Connection> connection) : conn_(std::move(connection)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Engine engine() const { return conn_->engine(); }
  void exec(std::string_view sql) { conn_->exec(sql); }
  Statement prepare(std::string_view sql);
  std::int64_t changes() const { return conn_->changes(); }
  void begin_write() { conn_->begin_write(); }
  bool usable() const { return conn_->usable(); }

 private:
  std::unique_ptr<Connection> conn_;
};

// A PostgreSQL connection to a postgresql:// URL. Throws DbError (kUnavailable) naming the
// URL with its password masked.
std::unique_ptr<Connection> connect_postgres(const std::string& url);

// `?` placeholders as PostgreSQL's `$1`, `$2`...; quoted text and identifiers are left alone.
std::string numbered_placeholders(std::string_view sql);
// Whether the URL selects PostgreSQL.
bool is_postgres_url(std::string_view url);

class Statement {
 public:
  explicit Statement(std::unique_ptr<StatementImpl> impl) : impl_(std::move(impl)) {}

  Statement& bind(int index, std::string_view value) {
    impl_->bind_text(index, value);
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value) {
    impl_->bind_integer(index, value);
    return *this;
  }
  Statement& bind(int index, Null) {
    impl_->bind_null(index);
    return *this;
  }
  Statement& bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, Null{});
  }
  Statement& bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row; false when done.
  bool step() { return impl_->step(); }
  // Runs to completion (for writes).
  void run() {
    while (step()) {
    }
  }
  // Makes the statement ready to run again with new bindings.
  void reset() { impl_->reset(); }

  std::string text(int column) const { return impl_->text(column); }
  std::optional<std::string> optional_text(int column) const {
    if (impl_->is_null(column)) return std::nullopt;
    return impl_->text(column);
  }
  std::int64_t integer(int column) const { return impl_->integer(column); }
  std::optional<std::int64_t> optional_integer(int column) const {
    if (impl_->is_null(column)) return std::nullopt;
    return impl_->integer(column);
  }

 private:
  std::unique_ptr<StatementImpl> impl_;
};

inline Statement Database::prepare(std::string_view sql) { return Statement(conn_->prepare(sql)); }

// A write transaction: commits on commit(), rolls back when left without it.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace tessary::store
