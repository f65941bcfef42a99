/*
 * Finds, starts, watches, stops and checks the one agent host process of the desktop shell.
 * AgentHostController does the work; the process handle sits in AgentHostState behind its own lock
 * and the last exit behind a second mutex, and the two are not held together. status() polls the
 * child without blocking and records an end it observes, and start, stop and restart answer with
 * its result on success. register_agent_host_commands offers all this as JSON commands.
 */
#include "agent_host/agent_host.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace tessary {
namespace fs = std::filesystem;

namespace {

// The file holds model-service keys.
constexpr mode_t kConfigFileMode = 0600;

// SIGKILL unless the end was already observed, then reap; errors are ignored.
void kill_and_reap(const ChildHandle& child) {
  // An observed end means the process was already reaped, and the system may have given its pid to
  // another process that a signal would then hit.
  if (child.exit_status) return;
  if (::kill(child.pid, SIGKILL) != 0) return;
  reap(child.pid);
}

std::vector<std::string> agent_host_args(const char* verb) {
  return {verb, "--config", agent_host_config_path().string()};
}

// Enough of the log to show why a start was refused, short enough to read beside the buttons.
constexpr std::size_t kExitLogLines = 20;
constexpr std::streamoff kLogTailBytes = 8 * 1024;

// The two tests exclude each other, so at most one of code and signal is set: exit(3) gives code
// 3, a SIGKILL gives signal 9. The log is read at the time of the call, so call this soon after
// the end is observed, before another start can add to the log.
AgentHostExit describe_exit(int wait_status) {
  AgentHostExit exit{std::nullopt, std::nullopt, log_tail(agent_host_log_path(), kExitLogLines)};
  if (WIFEXITED(wait_status)) exit.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) exit.signal = WTERMSIG(wait_status);
  return exit;
}

Json optional_int(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

AgentHostState::~AgentHostState() {
  // A destructor is noexcept by default, so an exception leaving it would terminate the
  // application.
  try {
    with_lock([](std::optional<ChildHandle>& child) {
      if (child) kill_and_reap(*child);
      child.reset();
    });
  } catch (...) {
  }
}

Json to_json(const AgentHostStatus& status) {
  Json json = Json::object();
  json["available"] = status.available;
  json["running"] = status.running;
  json["config_path"] = status.config_path.string();
  json["exe_path"] = status.exe_path ? Json(status.exe_path->string()) : Json(nullptr);
  json["error"] = status.error ? Json(*status.error) : Json(nullptr);
  // Absent values are written as null instead of being left out, so the top-level keys are the
  // same in every state.
  Json last_exit = nullptr;
  if (status.last_exit) {
    last_exit = Json::object();
    last_exit["code"] = optional_int(status.last_exit->code);
    last_exit["signal"] = optional_int(status.last_exit->signal);
    last_exit["log_tail"] = status.last_exit->log_tail;
  }
  json["last_exit"] = std::move(last_exit);
  return json;
}

Json to_json(const AgentHostDoctorResult& result) {
  Json json = Json::object();
  json["ok"] = result.ok;
  json["stdout"] = result.out;
  json["stderr"] = result.err;
  return json;
}

fs::path agent_host_config_path() {
  const char* home = std::getenv("HOME");
  // Only an unset HOME falls through. One that is set but empty is used and makes the path
  // relative.
  if (home == nullptr) home = std::getenv("USERPROFILE");
  fs::path base = home != nullptr ? fs::path(home) : fs::path(".");
  return base / ".tessary" / "agent-host.toml";
}

fs::path agent_host_log_path() { return agent_host_config_path().parent_path() / "agent-host.log"; }

std::string log_tail(const fs::path& path, std::size_t max_lines) {
  // Opening at the end makes tellg give the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::streamoff size = in.tellg();
  // A file of 10,000 bytes is read from offset 1,808, the start of its last 8,192 bytes.
  std::streamoff from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  in.seekg(from);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A cut-off first line is not shown.
  if (from > 0) {
    // The window may begin inside a line or even inside a UTF-8 sequence, so everything through
    // the first line feed goes. A window without any line feed is dropped whole.
    std::size_t first = text.find('\n');
    text.erase(0, first == std::string::npos ? text.size() : first + 1);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t start = text.size();
  std::size_t lines = 0;
  // Walks back from one line feed to the one before it until max_lines lines are counted. For
  // "a\nb\nc" and 2, it finds the line feeds at 3 and 1 and starts at 2, which leaves "b\nc". With
  // fewer lines than asked for, the search runs out and the text is kept from its start.
  while (start > 0) {
    std::size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) {
      start = 0;
      break;
    }
    if (++lines == max_lines) {
      start = newline + 1;
      break;
    }
    start = newline;
  }
  return utf8_lossy(std::string_view(text).substr(start));
}

Result<fs::path> locate_agent_host(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // The error_code overload does not throw, so a candidate that cannot be examined counts as
    // absent and the search goes on. The order of the list is the order of preference.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return Failure{kAgentHostMissingText};
}

std::vector<fs::path> default_agent_host_candidates() {
  std::vector<fs::path> candidates;
  // Linux has no application resource directory: the packaged agent host sits beside us.
  std::error_code ec;
  // If the link cannot be read, this candidate is left out and the build-time locations remain.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(self.parent_path() / "agent-host");
  candidates.emplace_back(TESSARY_AGENT_HOST_DEV_DEBUG);
  candidates.emplace_back(TESSARY_AGENT_HOST_DEV_RELEASE);
  return candidates;
}

bool agent_host_alive(AgentHostState& state, std::optional<int>* ended) {
  bool alive = false;
  state.with_lock([&](std::optional<ChildHandle>& child) {
    if (!child) return;
    // This end was observed earlier, so it is not reported again through `ended`.
    if (child->exit_status) {
      child.reset();
      return;
    }
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once it has ended, this call also reaps it, so the
    // wait status can be had a single time and has to be passed on here.
    pid_t rc = ::waitpid(child->pid, &status, WNOHANG);
    if (rc == 0) {
      alive = true;
    } else if (rc == child->pid) {
      child->exit_status = status;
      if (ended != nullptr) *ended = status;
      child.reset();
    }
    // rc < 0: the query failed; keep the handle and answer false.
  });
  // Also false when the lock is poisoned, because the lambda then does not run.
  return alive;
}

AgentHostController::AgentHostController(std::vector<fs::path> candidates)
    : candidates_(std::move(candidates)) {}

void AgentHostController::set_last_exit(std::optional<AgentHostExit> exit) {
  std::lock_guard lock(last_exit_mutex_);
  last_exit_ = std::move(exit);
}

AgentHostStatus AgentHostController::status() {
  std::optional<int> ended;
  AgentHostStatus status{
      false, agent_host_alive(state_, &ended), {}, std::nullopt, std::nullopt, std::nullopt};
  // `ended` is set only in the call that reaped the child. Later calls leave last_exit_ as it is,
  // so the reason stays visible until the next start or stop.
  if (ended) set_last_exit(describe_exit(*ended));
  {
    std::lock_guard lock(last_exit_mutex_);
    status.last_exit = last_exit_;
  }
  Result<fs::path> found = locate_agent_host(candidates_);
  status.config_path = agent_host_config_path();
  if (found) {
    status.available = true;
    status.exe_path = found.value();
  } else {
    status.error = found.error();
  }
  return status;
}

Result<AgentHostStatus> AgentHostController::start() {
  // A running agent host is answered as it is, so a repeated start does not spawn a second one.
  // This call also clears away the handle of a child that has ended.
  if (AgentHostStatus now = status(); now.running) return now;
  Result<fs::path> found = locate_agent_host(candidates_);
  if (!found) return Failure{found.error()};
  Result<pid_t> pid = spawn_detached(found.value(), agent_host_args("start"));
  if (!pid) return Failure{pid.error()};
  bool stored = state_.with_lock([&](std::optional<ChildHandle>& child) {
    child = ChildHandle{pid.value(), std::nullopt};
  });
  if (!stored) return Failure{kPoisonedLockText};
  // Cleared before on_started_ runs: an end that the watcher notices and records at once would
  // otherwise be erased here.
  set_last_exit(std::nullopt);
  // The callback is optional, and calling an empty std::function would throw.
  if (on_started_) on_started_(pid.value());
  // Polls again, so a child that ended right after the spawn can already show as not running, with
  // its exit filled in.
  return status();
}

Result<AgentHostStatus> AgentHostController::stop() {
  std::optional<std::string> kill_error;
  bool locked = state_.with_lock([&](std::optional<ChildHandle>& child) {
    // The handle leaves the shared slot first, so the state is empty afterwards even when the kill
    // fails.
    std::optional<ChildHandle> taken = std::exchange(child, std::nullopt);
    if (!taken) return;
    // A child that has ended but was not reaped still accepts the signal, so that race is no
    // error. errno is turned into text at once, before another call can change it.
    if (!taken->exit_status && ::kill(taken->pid, SIGKILL) != 0) {
      kill_error = os_error_text(errno);
      return;
    }
    // Runs under the lock, so a status or start from another thread waits until the old process is
    // reaped.
    reap(taken->pid);
  });
  if (!locked) return Failure{kPoisonedLockText};
  if (kill_error) return Failure{*kill_error};
  // Stopped on purpose: an earlier end is no longer news.
  set_last_exit(std::nullopt);
  return status();
}

Result<AgentHostStatus> AgentHostController::restart() {
  Result<AgentHostStatus> stopped = stop();
  // Stopping with no child succeeds, so restart also works from the stopped state. After a failed
  // stop nothing is started, since the old process may still be running.
  if (!stopped) return stopped;
  return start();
}

Result<AgentHostDoctorResult> AgentHostController::doctor() {
  Result<fs::path> found = locate_agent_host(candidates_);
  if (!found) return Failure{found.error()};
  // doctor_child_ is the handle through which cancel_doctor can kill this run from elsewhere while
  // it is in progress.
  Result<CapturedRun> run = run_captured(found.value(), agent_host_args("doctor"), doctor_child_);
  if (!run) return Failure{run.error()};
  int ws = run.value().wait_status;
  // A self-check that finds problems is still a successful result with ok false; Failure means it
  // could not be run. Death by a signal also gives ok false. The output is made valid UTF-8
  // because it goes into JSON.
  return AgentHostDoctorResult{WIFEXITED(ws) && WEXITSTATUS(ws) == 0, utf8_lossy(run.value().out),
                               utf8_lossy(run.value().err)};
}

Result<fs::path> AgentHostController::save_config(const std::string& toml) {
  fs::path path = agent_host_config_path();
  std::error_code ec;
  // A directory that already exists is no error, so this works for the first save and for later
  // ones.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Failure{os_error_text(ec.value())};
  // Only the file changes here; a running agent host is neither told nor restarted.
  Status written = write_file_atomically(path, toml, kConfigFileMode);
  if (!written) return Failure{written.error()};
  return path;
}

// The handlers keep a reference to the controller, so it has to outlive their use by the registry.
void register_agent_host_commands(CommandRegistry& registry, AgentHostController& controller) {
  // A local of this function, so the handlers that use it capture it by value.
  auto status_json = [](Result<AgentHostStatus> r) -> Result<Json> {
    if (!r) return Failure{r.error()};
    return to_json(r.value());
  };
  registry.add("agent_host_status",
               [&controller](const Json&) -> Result<Json> { return to_json(controller.status()); });
  registry.add("agent_host_save_config", [&controller](const Json& payload) -> Result<Json> {
    Result<std::string> toml = text_member(payload, "agent_host_save_config", "toml");
    // A payload without a usable "toml" text is refused before anything is written.
    if (!toml) return Failure{toml.error()};
    Result<fs::path> path = controller.save_config(toml.value());
    if (!path) return Failure{path.error()};
    return Json(path.value().string());
  });
  registry.add("agent_host_doctor", [&controller](const Json&) -> Result<Json> {
    Result<AgentHostDoctorResult> r = controller.doctor();
    if (!r) return Failure{r.error()};
    return to_json(r.value());
  });
  registry.add("agent_host_start",
               [&controller, status_json](const Json&) { return status_json(controller.start()); });
  registry.add("agent_host_stop",
               [&controller, status_json](const Json&) { return status_json(controller.stop()); });
  registry.add("agent_host_restart", [&controller, status_json](const Json&) {
    return status_json(controller.restart());
  });
}

}  // namespace tessary
