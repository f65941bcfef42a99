#pragma once
// The accounts database (accounts, sessions, links, keys, invitations, rooms) and the
// connections the server's threads share. Every use runs through read() or write(): a write
// is one transaction, run again when a concurrent one (on this node or another) won.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "store/database.hpp"

namespace tessary::store {

class AccountsDb {
 public:
  // SQLite in the file at `path`: one connection, the engine's single writer.
  explicit AccountsDb(const std::string& path);
  // PostgreSQL at `url`, with up to `connections` connections. Migrates the schema (one node
  // at a time) and throws DbError when the database cannot be reached.
  AccountsDb(const std::string& url, std::size_t connections);
  ~AccountsDb();
  AccountsDb(const AccountsDb&) = delete;
  AccountsDb& operator=(const AccountsDb&) = delete;

  Engine engine() const { return engine_; }
  // False from a lost connection until a new one succeeds.
  bool available() const;

  template <typename F>
  auto read(F&& body) {
    return run_returning(/*write=*/false, body);
  }
  template <typename F>
  auto write(F&& body) {
    return run_returning(/*write=*/true, body);
  }

 private:
  template <typename F>
  auto run_returning(bool write, F& body) {
    using R = std::invoke_result_t<F&, Database&>;
    if constexpr (std::is_void_v<R>) {
      run(write, [&](Database& db) { body(db); });
    } else {
      std::optional<R> out;
      run(write, [&](Database& db) { out.emplace(body(db)); });
      return std::move(*out);
    }
  }
  void run(bool write, const std::function<void(Database&)>& body);
  std::unique_ptr<Database> acquire();
  void release(std::unique_ptr<Database> db);
  void lost(const std::string& why);
  void watch(const std::stop_token& stop);

  Engine engine_;
  std::string url_;  // PostgreSQL's; empty for SQLite
  std::size_t max_connections_ = 1;
  mutable std::mutex mu_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<Database>> idle_;
  std::size_t open_ = 0;
  bool down_ = false;
  std::condition_variable_any wake_watcher_;
  std::jthread watcher_;  // PostgreSQL only: notices a lost database and reconnects
};

}  // namespace tessary::store
