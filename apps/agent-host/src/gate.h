// The gate in front of every invocation: how often a caller may invoke, and where work runs.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace agent_host {

// At most `per_minute` invocations per caller in any sliding 60-second window.
class RateGate {
 public:
  explicit RateGate(int per_minute) : per_minute_(per_minute) {}
  // Records the invocation and answers true when the caller is still within the limit.
  bool admit(const std::string& caller, int64_t now_ms);

 private:
  int per_minute_;
  std::map<std::string, std::deque<int64_t>> recent_;
};

// At most one notice per key in any sliding minute, so refused mentions cannot flood a room.
class NoticeThrottle {
 public:
  // True when a notice may go out now (and counts it).
  bool allow(const std::string& key, int64_t now_ms);

 private:
  std::map<std::string, int64_t> last_;
};

// True when `dir`, with every symbolic link resolved, lies inside one of `allowed`.
bool path_allowed(const std::filesystem::path& dir,
                  const std::vector<std::filesystem::path>& allowed);

// The directory an invocation works in: the first allowed path, created (owner only) if it
// does not exist yet, and checked against the gate once resolved. Empty with `error` set
// otherwise.
std::filesystem::path prepare_workdir(const std::vector<std::filesystem::path>& allowed,
                                      std::string& error);

}  // namespace agent_host
