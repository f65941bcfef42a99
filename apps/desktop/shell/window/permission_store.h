#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"

namespace tessary {

// What the client's pages may ask the desktop for; everything else is refused without asking.
enum class Permission { kNotifications, kMicrophone };

// The user's answers, asked once and kept in one small JSON file of the data directory
// ({"notifications": true, "microphone": false}). A missing or unreadable file means nothing
// was decided yet, so the user is asked again.
class PermissionStore {
 public:
  explicit PermissionStore(std::filesystem::path file);

  std::optional<bool> decision(Permission permission) const;

  // Keeps the answer in memory at once and on disk (replaced atomically, owner only).
  Status remember(Permission permission, bool allowed);

 private:
  std::filesystem::path file_;
  std::map<std::string, bool> decisions_;
};

}  // namespace tessary
