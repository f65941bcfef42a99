/*
 * Moves the process's standard error into a log file next to the configuration. The null-device
 * check runs first, and any other standard error leaves the disk untouched; otherwise an oversized
 * log is renamed, the file is opened for appending and its descriptor replaces number 2, so later
 * std::cerr output lands there.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace agent_host {
namespace {

// Beyond this the log starts afresh, keeping one older generation.
constexpr std::uintmax_t kMaxLogBytes = 1024 * 1024;

bool stderr_is_null_device() {
  struct stat err {};
  struct stat null {};
  if (fstat(STDERR_FILENO, &err) != 0) return true;  // closed: nothing would be seen either
  return stat("/dev/null", &null) == 0 && S_ISCHR(err.st_mode) && err.st_rdev == null.st_rdev;
}

std::string utc_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

void keep_log_beside(const std::string& config_path) {
  if (!stderr_is_null_device()) return;
  namespace fs = std::filesystem;
  const fs::path log = fs::absolute(config_path).parent_path() / "agent-host.log";
  std::error_code ec;
  // For a missing file file_size returns the largest uintmax_t, which passes the size test; only
  // !ec then prevents the rename.
  if (fs::file_size(log, ec) > kMaxLogBytes && !ec) fs::rename(log, log.string() + ".1", ec);
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  dup2(fd, STDERR_FILENO);
  close(fd);
  std::cerr << "agent-host: " << utc_now() << " start --config " << config_path << std::endl;
}

}  // namespace agent_host
