/*
 * Reads the stored answers once, at construction, serves lookups from memory and rewrites the
 * whole file at each new answer. An answer has three states: allowed, refused, or absent, which
 * means undecided.
 */
#include "window/permission_store.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"

namespace tessary {
namespace {

const char* key_of(Permission permission) {
  return permission == Permission::kNotifications ? "notifications" : "microphone";
}

}  // namespace

PermissionStore::PermissionStore(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_);
  if (!in) return;
  // With exceptions turned off, broken JSON comes back as a discarded value. That is no object, so
  // it takes the same branch as valid JSON of another shape, such as [].
  nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
  if (!stored.is_object()) {
    std::cerr << "tessary-desktop: ignoring the unreadable " << file_.string()
              << "; permissions will be asked again" << std::endl;
    return;
  }
  for (Permission p : {Permission::kNotifications, Permission::kMicrophone}) {
    auto found = stored.find(key_of(p));
    // An entry of another type, such as "microphone": "yes", is skipped and stays undecided.
    if (found != stored.end() && found->is_boolean()) decisions_[key_of(p)] = found->get<bool>();
  }
}

std::optional<bool> PermissionStore::decision(Permission permission) const {
  auto found = decisions_.find(key_of(permission));
  if (found == decisions_.end()) return std::nullopt;
  return found->second;
}

Status PermissionStore::remember(Permission permission, bool allowed) {
  // Memory comes first: if the write below fails, the answer still holds for this run.
  decisions_[key_of(permission)] = allowed;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return Failure{ec.message()};
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : decisions_) out[key] = value;
  return write_file_atomically(file_, out.dump(2) + "\n", 0600);
}

}  // namespace tessary
