// One run of an adapter: its program or HTTP call, its coalesced output, its end.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "config.h"
#include "http_call.h"
#include "mention.h"
#include "pty_process.h"

namespace agent_host {

// Who sent a room frame, as the relay reported it.
struct Sender {
  std::string room;
  int64_t conn_id = -1;
  std::string device_id;
  bool proven = false;  // device_id is an account whose session the relay verified
  bool agent = false;   // another agent host
};

// The person an invocation belongs to: a proven account (any of its connections), or for an
// anonymous caller exactly the connection that invoked.
struct Caller {
  Sender origin;
  bool steers(const Sender& s) const;
  std::string audit_name() const;
  std::optional<std::string> account() const;
  // Whose budgets (rate, concurrent runs) an invocation counts against: the account, or one
  // budget shared by every anonymous caller, since anyone can choose a new device id.
  std::string budget_name() const;
};

// Why an invocation is stopped before it ends by itself; each has its own end reason.
enum class StopCause {
  caller,       // cancel-invocation: "cancelled", or "timeout_kill" when it had to be killed
  time_limit,   // [gate] max_run_seconds passed: "time-limit"
  caller_left,  // an anonymous caller's connection left the room: "caller-left"
};

// Terminal sizes beyond these are no screen; a frame asking for them is ignored.
constexpr int MAX_TERMINAL_COLS = 1000;
constexpr int MAX_TERMINAL_ROWS = 1000;

class Invocation {
 public:
  struct Host {
    boost::asio::io_context& io;
    std::function<void(const std::string& room, const nlohmann::json& frame)> send;
    // The same for a frame already written as JSON text (the output path skips a JSON tree).
    std::function<void(const std::string& room, const std::string& frame_text)> send_text;
    std::function<void(std::function<void()>)> when_writable;
    // Called once, after the last output was sent; the host may destroy the invocation.
    std::function<void(const std::string& id, const std::string& reason)> finished;
  };

  Invocation(Host host, std::string id, const Adapter& adapter, Caller caller);
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  // Throws std::system_error when the program cannot be started.
  void start_cli(const CliPlan& plan, const std::filesystem::path& workdir);
  void start_http(const std::string& prompt);

  void input(std::string data);
  void resize(int cols, int rows);  // applies the size and acknowledges it to the room
  // Interrupts the program (or stops the HTTP transfer), then kills it after a grace period.
  void cancel(StopCause cause = StopCause::caller);
  // Stops the invocation with StopCause::time_limit once it has run this long.
  void limit_time(std::chrono::seconds limit);
  void child_may_have_exited();

  const std::string& id() const { return id_; }
  const Caller& caller() const { return caller_; }
  const Adapter& adapter() const { return adapter_; }
  // True the first time this sender is refused for this invocation (to log it once).
  bool first_refusal_of(const Sender& s);

 private:
  void on_output(std::string_view bytes);
  void flush();
  void maybe_finish();
  void finish(const std::string& reason);
  std::string exit_reason() const;
  std::string stop_reason() const;

  Host host_;
  std::string id_;
  const Adapter& adapter_;
  Caller caller_;
  std::unique_ptr<PtyProcess> pty_;
  std::unique_ptr<HttpCall> http_;
  std::string pending_;
  boost::asio::steady_timer coalesce_timer_;
  bool coalesce_armed_ = false;
  boost::asio::steady_timer cancel_timer_;
  boost::asio::steady_timer drain_timer_;
  boost::asio::steady_timer limit_timer_;
  bool cancel_requested_ = false;
  StopCause stop_cause_ = StopCause::caller;
  bool killed_ = false;
  bool pty_eof_ = false;
  bool drained_ = false;
  std::optional<int> exit_status_;
  bool finished_ = false;
  std::set<std::string> refused_senders_;
  std::string output_prefix_;  // an agent-output frame up to its data
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace agent_host
