/*
 * Limits how often callers and notices get through, and picks the directory where work runs. Both
 * limiters take the time as an argument and drop expired entries before deciding, so the times
 * must come from one clock that does not run backwards. Directory checks compare resolved paths.
 */
#include "gate.h"

#include <algorithm>

namespace agent_host {
namespace {

constexpr int64_t WINDOW_MS = 60'000;

}  // namespace

bool RateGate::admit(const std::string& caller, int64_t now_ms) {
  // Forget callers whose window is empty so the map does not grow with every caller ever seen.
  for (auto it = recent_.begin(); it != recent_.end();) {
    // An entry exactly 60,000 ms old has expired: one stamped 0 counts at 59,999 but not at
    // 60,000.
    auto& q = it->second;
    while (!q.empty() && q.front() <= now_ms - WINDOW_MS) q.pop_front();
    it = q.empty() ? recent_.erase(it) : std::next(it);
  }
  auto& q = recent_[caller];
  // A refused attempt is not recorded, so retrying does not lengthen the wait.
  if (static_cast<int>(q.size()) >= per_minute_) return false;
  q.push_back(now_ms);
  return true;
}

bool NoticeThrottle::allow(const std::string& key, int64_t now_ms) {
  for (auto it = last_.begin(); it != last_.end();)
    it = it->second <= now_ms - WINDOW_MS ? last_.erase(it) : std::next(it);
  // emplace leaves a surviving key's time unchanged, so refused notices do not extend the silence.
  return last_.emplace(key, now_ms).second;
}

bool path_allowed(const std::filesystem::path& dir,
                  const std::vector<std::filesystem::path>& allowed) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  for (const auto& root : allowed) {
    const std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) continue;
    // Compare whole components so /home/a/code2 is not inside /home/a/code.
    auto [r, d] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    // Reaching the root's end means dir equals it or lies below; a trailing slash can leave one
    // empty last component, which counts as the end too.
    if (r == real_root.end() || (std::next(r) == real_root.end() && r->empty())) return true;
  }
  return false;
}

std::filesystem::path prepare_workdir(const std::vector<std::filesystem::path>& allowed,
                                      std::string& error) {
  if (allowed.empty()) {
    error = "no allowed path is configured";
    return {};
  }
  const std::filesystem::path& dir = allowed.front();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return {};
    }
    // Only a directory created here is narrowed to its owner; an existing one keeps its mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    error = dir.string() + " is not a directory";
    return {};
  }
  if (!path_allowed(dir, allowed)) {
    error = dir.string() + " resolves outside the allowed paths";
    return {};
  }
  return std::filesystem::canonical(dir, ec);
}

}  // namespace agent_host
