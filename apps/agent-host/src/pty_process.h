// A child program in its own pseudo-terminal, read one chunk at a time so a slow relay slows
// the program down instead of filling memory.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent_host {

struct PtyCallbacks {
  // One chunk of output; the process reads no more until read_more() is called.
  std::function<void(std::string_view)> on_output;
  // The terminal has no more output (every writer closed it or it failed).
  std::function<void()> on_eof;
};

class PtyProcess {
 public:
  // Starts argv[0] (looked up on PATH) in `workdir` with a cols x rows terminal.
  // Throws std::system_error when the terminal or the process cannot be created.
  PtyProcess(boost::asio::io_context& io, const std::vector<std::string>& argv,
             const std::filesystem::path& workdir, int cols, int rows, PtyCallbacks callbacks);
  ~PtyProcess();  // kills the process group if it still runs and reaps it
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  void read_more();
  void write(std::string data);
  void resize(int cols, int rows);
  void interrupt();  // SIGINT to the terminal's foreground job and the child's group
  void kill();       // SIGKILL to the child's group

  // Reaps the child without blocking; the wait status once it has ended.
  std::optional<int> poll_exit();
  pid_t pid() const { return pid_; }

 private:
  void on_read(const boost::system::error_code& ec, size_t n);
  void do_write();

  boost::asio::posix::stream_descriptor master_;
  PtyCallbacks callbacks_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::vector<char> buffer_;
  bool reading_ = false;
  bool eof_ = false;
  std::deque<std::string> input_;
  size_t input_bytes_ = 0;
  bool writing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace agent_host
