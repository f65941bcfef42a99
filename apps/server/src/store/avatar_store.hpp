#pragma once
// Account pictures (PNG, at most 512 KiB): files in the data directory on SQLite, rows in
// PostgreSQL where several nodes must serve the same pictures.
#include <filesystem>
#include <optional>
#include <string>

#include "store/accounts_db.hpp"

namespace tessary::store {

class AvatarStore {
 public:
  AvatarStore(AccountsDb& db, std::filesystem::path dir) : db_(db), dir_(std::move(dir)) {}

  void put(const std::string& user_id, const std::string& png);
  std::optional<std::string> get(const std::string& user_id);
  void remove(const std::string& user_id);

 private:
  bool in_files() const { return db_.engine() == Engine::kSqlite; }
  // Named after the server-made account id, never after anything sent.
  std::filesystem::path file_of(const std::string& user_id) const {
    return dir_ / (user_id + ".png");
  }
  AccountsDb& db_;
  std::filesystem::path dir_;
};

}  // namespace tessary::store
