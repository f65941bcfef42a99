#include "pty_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>
#include <iostream>
#include <system_error>

namespace agent_host {
namespace {

// One read of the terminal; the kernel hands out at most a few KiB per read anyway.
constexpr size_t READ_CHUNK_BYTES = 64 * 1024;
// Keystrokes waiting for a program that does not read its input; more is dropped.
constexpr size_t MAX_PENDING_INPUT_BYTES = 1024 * 1024;

// In the child between fork and exec: nothing of the agent host's (the relay socket above all,
// which would let the program speak as the agent) may reach the program. Only async-signal-safe
// calls; `open_max` was read before the fork.
void close_inherited_descriptors(int open_max) {
  if (::close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < open_max; ++fd) ::close(fd);
}

}  // namespace

PtyProcess::PtyProcess(boost::asio::io_context& io, const std::vector<std::string>& argv,
                       const std::filesystem::path& workdir, int cols, int rows,
                       PtyCallbacks callbacks)
    : master_(io), callbacks_(std::move(callbacks)), buffer_(READ_CHUNK_BYTES) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The environment too: setenv in the child could wait forever on a lock that another thread
  // (an HTTP call) held at the moment of the fork.
  std::vector<std::string> env{"TERM=xterm-256color"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TERM=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string dir = workdir.string();
  const std::string not_run = "agent-host: cannot run " + argv.at(0) + ": ";
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  rlimit files{};
  const int open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 1 << 16;
  int fd = -1;
  pid_ = ::forkpty(&fd, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
  if (pid_ == 0) {
    close_inherited_descriptors(open_max);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    if (::chdir(dir.c_str()) == 0) ::execvpe(cargv[0], cargv.data(), cenv.data());
    const char* why = ::strerror(errno);
    ssize_t ignored = ::write(2, not_run.data(), not_run.size());
    ignored = ::write(2, why, ::strlen(why));
    ignored = ::write(2, "\r\n", 2);
    (void)ignored;
    ::_exit(127);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  master_.assign(fd);
  master_.non_blocking(true);
}

PtyProcess::~PtyProcess() {
  *alive_ = false;
  if (!exit_status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  boost::system::error_code ignored;
  master_.close(ignored);
}

void PtyProcess::read_more() {
  if (reading_ || eof_) return;
  reading_ = true;
  master_.async_read_some(boost::asio::buffer(buffer_),
                          [this, alive = alive_](const boost::system::error_code& ec, size_t n) {
                            if (*alive) on_read(ec, n);
                          });
}

void PtyProcess::on_read(const boost::system::error_code& ec, size_t n) {
  reading_ = false;
  if (ec) {
    // EIO is how Linux reports that the last writer of the terminal has gone.
    eof_ = true;
    callbacks_.on_eof();
    return;
  }
  callbacks_.on_output(std::string_view(buffer_.data(), n));
}

void PtyProcess::write(std::string data) {
  if (eof_ || data.empty()) return;
  if (input_bytes_ + data.size() > MAX_PENDING_INPUT_BYTES) {
    std::cerr << "agent-host: terminal input dropped: the program is not reading it\n";
    return;
  }
  input_bytes_ += data.size();
  input_.push_back(std::move(data));
  if (!writing_) do_write();
}

void PtyProcess::do_write() {
  if (input_.empty() || eof_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  boost::asio::async_write(master_, boost::asio::buffer(input_.front()),
                           [this, alive = alive_](const boost::system::error_code& ec, size_t) {
                             if (!*alive) return;
                             input_bytes_ -= input_.front().size();
                             input_.pop_front();
                             if (ec) {
                               input_.clear();
                               input_bytes_ = 0;
                               writing_ = false;
                               return;
                             }
                             do_write();
                           });
}

void PtyProcess::resize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_.native_handle(), TIOCSWINSZ, &ws);
}

void PtyProcess::interrupt() {
  if (exit_status_) return;
  const pid_t fg = ::tcgetpgrp(master_.native_handle());
  if (fg > 0) ::kill(-fg, SIGINT);
  ::kill(-pid_, SIGINT);
}

void PtyProcess::kill() {
  if (exit_status_) return;
  const pid_t fg = ::tcgetpgrp(master_.native_handle());
  if (fg > 0) ::kill(-fg, SIGKILL);
  ::kill(-pid_, SIGKILL);
}

std::optional<int> PtyProcess::poll_exit() {
  if (exit_status_) return exit_status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
  return exit_status_;
}

}  // namespace agent_host
