/*
 * Starts child processes with posix_spawn, either detached on the null device or captured through
 * two pipes. Both ways prepare file actions and pass through spawn(). A captured run publishes its
 * pid in RunningChild, reads both pipes to their end, and only then waits for and reaps the child.
 * A detached child is left to the caller, who collects it with reap().
 */
#include "agent_host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "common/os_error.h"

extern char** environ;

namespace tessary {
namespace {

// Read size for captured output; any size works, this keeps syscalls few for chatty programs.
constexpr std::size_t kReadChunk = 16 * 1024;

// Pairs init with destroy on each return path. Copying is barred because two owners would destroy
// the same actions.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Owns one descriptor; -1 means none, so reset() can run early and again from the destructor
// without closing a number that has since been reused.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The returned pointers borrow from `program_text` and `args`, so both must outlive the spawn
// call. The text is the caller's variable because a local string would be gone on return.
std::vector<char*> make_argv(const std::filesystem::path& program,
                             const std::vector<std::string>& args, std::string& program_text) {
  program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// File actions run in the order they were added, so the close is appended after the caller's own:
// the pipe ends must still be open when they are duplicated onto 1 and 2.
Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    FileActions& actions) {
  // The child must not inherit the window's sockets and descriptors.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  std::string program_text;
  std::vector<char*> argv = make_argv(program, args, program_text);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return Failure{os_error_text(rc)};
  return pid;
}

// Drains both pipes until each reaches its end.
Status drain(int out_fd, int err_fd, CapturedRun& run) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  std::array<char, kReadChunk> buffer{};
  int open_count = 2;
  while (open_count > 0) {
    // Waiting on both pipes together avoids a deadlock: reading one to its end first would block
    // while the child is stuck writing to the other, full one.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Failure{os_error_text(errno)};
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors and zeroes their revents, so a finished stream stays in
      // its slot and keeps its index into `sinks`. A hang-up also sets revents, which leads to the
      // read that returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return ok_status();
}

}  // namespace

Result<pid_t> spawn_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  FileActions actions;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  return spawn(program, args, actions);
}

void RunningChild::set(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
}

void RunningChild::clear() { set(0); }

void RunningChild::kill() {
  std::lock_guard lock(mutex_);
  // The signal goes out under the lock, so clear() cannot finish, and the reaping cannot begin, in
  // between. The test matters too: kill(0) would signal the shell's whole process group.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, RunningChild& running) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Failure{os_error_text(errno)};
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Failure{os_error_text(errno)};
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  Result<pid_t> pid = spawn(program, args, actions);
  if (!pid) return Failure{pid.error()};
  running.set(pid.value());
  // The parent's write ends must go before draining: while one stays open, its pipe never reports
  // its end and drain() would wait forever.
  out_write.reset();
  err_write.reset();

  CapturedRun run{0, {}, {}};
  Status drained = drain(out_read.get(), err_read.get(), run);
  // Wait for the end without reaping, forget the pid, then reap: a concurrent kill() can then
  // never hit a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid.value()), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  running.clear();
  int status = 0;
  while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
  }
  // A failed drain is reported only after the child has been reaped, so it leaves no zombie.
  if (!drained) return Failure{drained.error()};
  run.wait_status = status;
  return run;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tessary
