#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

namespace tessary {

// Starts `program` with `args`, the shell's working directory and environment, and standard
// input, output and error on the null device. Fails with the os_error_text of the spawn.
Result<pid_t> spawn_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

// The process id of a captured run while it has not been reaped, so a shutdown can kill it
// instead of waiting for a self-check that never ends.
class RunningChild {
 public:
  void set(pid_t pid);
  void clear();
  // SIGKILL to the recorded process, if any. Safe against pid reuse: the pid is cleared before
  // the process is reaped.
  void kill();

 private:
  std::mutex mutex_;
  pid_t pid_ = 0;
};

struct CapturedRun {
  int wait_status;  // as waitpid reports it
  std::string out;
  std::string err;
};

// Runs `program` with standard input on the null device and both output streams captured in
// full, and waits for it without a time limit.
Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, RunningChild& running);

// Waits for `pid` to end, retrying when a signal interrupts the wait.
void reap(pid_t pid);

}  // namespace tessary
