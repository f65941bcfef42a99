#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_host/process.h"
#include "bridge/command_registry.h"
#include "common/result.h"

namespace tessary {

inline constexpr const char* kAgentHostMissingText =
    "未找到 agent-host sidecar；请先构建 tessary-agent-host";
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// The one child process the shell may own.
struct ChildHandle {
  pid_t pid;
  std::optional<int> exit_status;  // set once its end has been observed
};

// One lock guarding an optional child handle. The lock counts as poisoned once a holder failed
// with an exception while holding it; after that the state refuses to be used.
class AgentHostState {
 public:
  AgentHostState() = default;
  AgentHostState(const AgentHostState&) = delete;
  AgentHostState& operator=(const AgentHostState&) = delete;
  // Kills and reaps a running child, ignoring every error.
  ~AgentHostState();

  // Runs `fn(std::optional<ChildHandle>&)` under the lock. Gives false without calling it when
  // the lock is poisoned; an exception from `fn` poisons the lock and propagates.
  template <class Fn>
  bool with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      fn(child_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<ChildHandle> child_;
};

// How an agent host the user did not stop came to an end, and what it last wrote to its log.
struct AgentHostExit {
  std::optional<int> code;    // set when it exited
  std::optional<int> signal;  // set when a signal ended it
  std::string log_tail;       // the last lines of agent-host.log beside the configuration
};

struct AgentHostStatus {
  bool available;
  bool running;
  std::filesystem::path config_path;
  std::optional<std::filesystem::path> exe_path;
  std::optional<std::string> error;
  // The end of the last started agent host, until the next start or stop.
  std::optional<AgentHostExit> last_exit;
};

// Members in the order callers rely on: available, running, config_path, exe_path, error, then
// last_exit (null, or code, signal, log_tail).
Json to_json(const AgentHostStatus& status);

// The log the agent host keeps beside its configuration file.
std::filesystem::path agent_host_log_path();

// At most the last `max_lines` lines of the file (from its last 8 KiB), as UTF-8 with invalid
// sequences replaced; empty when it cannot be read.
std::string log_tail(const std::filesystem::path& path, std::size_t max_lines);

struct AgentHostDoctorResult {
  bool ok;
  std::string out;
  std::string err;
};

// Members in order: ok, stdout, stderr.
Json to_json(const AgentHostDoctorResult& result);

// HOME, else USERPROFILE, else the working directory; joined with .tessary/agent-host.toml.
// Creates nothing.
std::filesystem::path agent_host_config_path();

// The first candidate that exists (any kind of entry, links followed), else the discovery text.
Result<std::filesystem::path> locate_agent_host(
    const std::vector<std::filesystem::path>& candidates);

// The candidates of this build: next to the running executable, then the build-time
// development locations.
std::vector<std::filesystem::path> default_agent_host_candidates();

// Non-blocking check whether the owned child still runs; drops the handle once it has ended.
// When this check is the one that observes the end, `ended` receives the wait status.
bool agent_host_alive(AgentHostState& state, std::optional<int>* ended = nullptr);

// Starts, stops, restarts and checks the agent host; one instance for the application.
class AgentHostController {
 public:
  explicit AgentHostController(std::vector<std::filesystem::path> candidates);

  // Records an end that its liveness check observes as `last_exit`.
  AgentHostStatus status();
  Result<AgentHostStatus> start();
  Result<AgentHostStatus> stop();
  Result<AgentHostStatus> restart();
  Result<AgentHostDoctorResult> doctor();
  // Writes the text atomically with owner-only permissions; answers the path.
  Result<std::filesystem::path> save_config(const std::string& toml);

  // Kills a self-check that is still running, so shutting down never waits for it.
  void cancel_doctor() { doctor_child_.kill(); }

  // Called with the pid of every agent host this controller starts, before start answers, so
  // its end can be noticed at once instead of at the next status request.
  void on_started(std::function<void(pid_t)> watch) { on_started_ = std::move(watch); }

  AgentHostState& state() { return state_; }

 private:
  void set_last_exit(std::optional<AgentHostExit> exit);

  std::vector<std::filesystem::path> candidates_;
  std::function<void(pid_t)> on_started_;
  std::mutex last_exit_mutex_;
  std::optional<AgentHostExit> last_exit_;
  RunningChild doctor_child_;
  AgentHostState state_;
};

// Registers agent_host_status, _save_config, _doctor, _start, _stop and _restart.
void register_agent_host_commands(CommandRegistry& registry, AgentHostController& controller);

}  // namespace tessary
