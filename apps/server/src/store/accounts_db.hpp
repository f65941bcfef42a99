#pragma once
// The accounts database (accounts, sessions, links, keys, invitations) and the
// lock that serialises its use across the server's threads.
#include <mutex>
#include <string>

#include "store/sqlite.hpp"

namespace tessary::store {

struct AccountsDb {
  explicit AccountsDb(const std::string& path);
  Database db;
  std::mutex mu;
};

}  // namespace tessary::store
