// PostgreSQL through libpq: the engine several nodes share.
#include <libpq-fe.h>

#include <charconv>
#include <vector>

#include "store/database.hpp"
#include "util/secret_url.hpp"

namespace tessary::store {
namespace {

// A node that cannot reach the database says so within this many seconds.
constexpr const char* kConnectTimeoutSeconds = "5";
// A query whose server went silent (a cut network sends no reset) fails after this many
// milliseconds instead of holding its thread for the system's TCP timeout of many minutes.
constexpr const char* kSilentServerMs = "15000";

// libpq's messages span lines ("...failed: ...\n\tIs the server running..."): one line for logs.
std::string one_line(const char* message) {
  std::string out;
  bool space = false;
  for (const char* p = message ? message : ""; *p; ++p) {
    bool blank = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
    if (blank) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

DbFault fault_of(PGconn* conn, const PGresult* res) {
  if (PQstatus(conn) != CONNECTION_OK) return DbFault::kUnavailable;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return DbFault::kUnavailable;  // no result: the server went away
  std::string_view s(state);
  if (s == "23505") return DbFault::kUnique;
  if (s == "40001" || s == "40P01") return DbFault::kRetry;
  // Connection exceptions, and the server shutting down or starting up.
  if (s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03") {
    return DbFault::kUnavailable;
  }
  return DbFault::kOther;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Throws unless `res` is a success.
Result checked(PGconn* conn, PGresult* raw, std::string_view what) {
  Result res(raw);
  auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return res;
  auto message = one_line(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn));
  throw DbError(std::string(what) + ": " + message, fault_of(conn, res.get()));
}

std::int64_t changes_of(const PGresult* res) {
  std::string_view n = PQcmdTuples(const_cast<PGresult*>(res));
  std::int64_t out = 0;
  std::from_chars(n.data(), n.data() + n.size(), out);
  return out;
}

class PgStatement final : public StatementImpl {
 public:
  PgStatement(PGconn* conn, std::int64_t& changes, std::string_view sql)
      : conn_(conn), changes_(changes), sql_(numbered_placeholders(sql)) {}

  void bind_text(int index, std::string_view value) override { slot(index) = std::string(value); }
  void bind_integer(int index, std::int64_t value) override { slot(index) = std::to_string(value); }
  void bind_null(int index) override { slot(index) = std::nullopt; }

  bool step() override {
    if (!result_) {
      std::vector<const char*> values;
      values.reserve(params_.size());
      for (const auto& p : params_) values.push_back(p ? p->c_str() : nullptr);
      result_ = checked(conn_,
                        PQexecParams(conn_, sql_.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0),
                        "sql");
      changes_ = changes_of(result_.get());
      row_ = -1;
    }
    return ++row_ < PQntuples(result_.get());
  }
  void reset() override {
    result_.reset();
    params_.clear();
  }
  bool is_null(int column) const override { return PQgetisnull(result_.get(), row_, column) != 0; }
  std::string text(int column) const override {
    return std::string(PQgetvalue(result_.get(), row_, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
  }
  std::int64_t integer(int column) const override {
    std::string_view v(PQgetvalue(result_.get(), row_, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
    std::int64_t out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
  }

 private:
  std::optional<std::string>& slot(int index) {
    if (static_cast<std::size_t>(index) > params_.size()) params_.resize(index);
    return params_[index - 1];
  }

  PGconn* conn_;
  std::int64_t& changes_;
  std::string sql_;
  std::vector<std::optional<std::string>> params_;
  Result result_;
  int row_ = -1;
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& url) {
    // The URL's own settings win over these defaults, which come first.
    const char* keys[] = {"connect_timeout",  "tcp_user_timeout", "keepalives_idle",
                          "application_name", "dbname",           nullptr};
    const char* values[] = {kConnectTimeoutSeconds, kSilentServerMs, "30",
                            "tessary-server",       url.c_str(),     nullptr};
    conn_.reset(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      // libpq quotes the parts of the URL it could not use, which may be pieces of the password.
      throw DbError("cannot reach the database " + secret_url::masked(url) + ": " +
                        secret_url::masked_in(
                            one_line(conn_ ? PQerrorMessage(conn_.get()) : "out of memory"), url),
                    DbFault::kUnavailable);
    }
    // Notices (such as "relation already exists, skipping") are not worth a log line.
    PQsetNoticeProcessor(
        conn_.get(), [](void*, const char*) {}, nullptr);
    exec("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE");
  }

  Engine engine() const override { return Engine::kPostgres; }
  void exec(std::string_view sql) override {
    std::string s(sql);
    auto res = checked(conn_.get(), PQexec(conn_.get(), s.c_str()), "sql");
    changes_ = changes_of(res.get());
  }
  std::unique_ptr<StatementImpl> prepare(std::string_view sql) override {
    return std::make_unique<PgStatement>(conn_.get(), changes_, sql);
  }
  std::int64_t changes() const override { return changes_; }
  void begin_write() override { exec("BEGIN ISOLATION LEVEL SERIALIZABLE"); }
  bool usable() const override { return PQstatus(conn_.get()) == CONNECTION_OK; }

 private:
  struct Closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Closer> conn_;
  std::int64_t changes_ = 0;
};

}  // namespace

std::unique_ptr<Connection> connect_postgres(const std::string& url) {
  return std::make_unique<PgConnection>(url);
}

}  // namespace tessary::store
