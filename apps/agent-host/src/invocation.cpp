#include "invocation.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "approval.h"
#include "output_base64.h"

namespace agent_host {
namespace {

// Output is gathered for this long, or up to MAX_CHUNK_BYTES, before it goes out as one
// frame: a program printing byte by byte then costs at most ~125 frames a second.
constexpr auto COALESCE_WINDOW = std::chrono::milliseconds(8);
constexpr size_t MAX_CHUNK_BYTES = 256 * 1024;
// After an interrupt the program gets this long to end before it is killed; shorter than
// the clients' 5 s wait, so they see the answer before offering a local clean-up.
constexpr auto CANCEL_GRACE = std::chrono::milliseconds(3000);
// A program that has ended may have left a background job holding the terminal; its output
// is awaited this long before the invocation ends anyway.
constexpr auto DRAIN_AFTER_EXIT = std::chrono::milliseconds(300);
// Initial terminal size until the caller's view reports its own.
constexpr int INITIAL_COLS = 80;
constexpr int INITIAL_ROWS = 24;

}  // namespace

bool Caller::steers(const Sender& s) const {
  if (s.room != origin.room || s.agent) return false;
  if (origin.proven) return s.proven && s.device_id == origin.device_id;
  return !s.proven && s.conn_id == origin.conn_id && s.device_id == origin.device_id;
}

std::string Caller::audit_name() const {
  return origin.proven ? origin.device_id : "anon:" + origin.device_id;
}

std::optional<std::string> Caller::account() const {
  if (origin.proven) return origin.device_id;
  return std::nullopt;
}

std::string Caller::budget_name() const { return origin.proven ? origin.device_id : "anonymous"; }

Invocation::Invocation(Host host, std::string id, const Adapter& adapter, Caller caller)
    : host_(std::move(host)),
      id_(std::move(id)),
      adapter_(adapter),
      caller_(std::move(caller)),
      coalesce_timer_(host_.io),
      cancel_timer_(host_.io),
      drain_timer_(host_.io),
      limit_timer_(host_.io),
      output_prefix_(
          nlohmann::json(
              {{"kind", "agent-output"}, {"adapter_id", adapter_.id}, {"invocation_id", id_}})
              .dump()) {
  output_prefix_.back() = ',';  // {"adapter_id":..,"invocation_id":..,"kind":..,
  output_prefix_ += "\"data_b64\":\"";
}

Invocation::~Invocation() { *alive_ = false; }

void Invocation::start_cli(const CliPlan& plan, const std::filesystem::path& workdir) {
  PtyCallbacks cb;
  cb.on_output = [this](std::string_view bytes) { on_output(bytes); };
  cb.on_eof = [this] {
    pty_eof_ = true;
    maybe_finish();
  };
  pty_ = std::make_unique<PtyProcess>(host_.io, plan.argv, workdir, INITIAL_COLS, INITIAL_ROWS,
                                      std::move(cb));
  pty_->read_more();
}

void Invocation::start_http(const std::string& prompt) {
  HttpCallbacks cb;
  cb.on_text = [this](std::string text) { on_output(text); };
  cb.on_end = [this](std::string reason, std::string message) {
    if (!message.empty()) on_output("\r\n\x1b[31m" + message + "\x1b[0m\r\n");
    finish(cancel_requested_ ? stop_reason() : reason);
  };
  http_ = std::make_unique<HttpCall>(host_.io, adapter_, prompt, std::move(cb));
}

void Invocation::on_output(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= MAX_CHUNK_BYTES) {
    flush();
  } else if (!coalesce_armed_) {
    coalesce_armed_ = true;
    coalesce_timer_.expires_after(COALESCE_WINDOW);
    coalesce_timer_.async_wait([this, alive = alive_](const boost::system::error_code&) {
      if (!*alive) return;
      coalesce_armed_ = false;
      flush();
    });
  }
  // Read the next chunk only once the relay has room for it.
  if (pty_)
    host_.when_writable([this, alive = alive_] {
      if (*alive && pty_) pty_->read_more();
    });
}

void Invocation::flush() {
  if (pending_.empty()) return;
  // Base64 needs no escaping, so the frame is written directly around it.
  std::string frame;
  frame.reserve(output_prefix_.size() + (pending_.size() + 2) / 3 * 4 + 2);
  frame += output_prefix_;
  append_base64(frame, pending_);
  frame += "\"}";
  host_.send_text(caller_.origin.room, std::move(frame));
  pending_.clear();
}

void Invocation::input(std::string data) {
  if (pty_) pty_->write(std::move(data));
}

void Invocation::resize(int cols, int rows) {
  if (pty_) pty_->resize(cols, rows);
  host_.send(
      caller_.origin.room,
      {{"kind", "terminal-resize-ack"}, {"invocation_id", id_}, {"cols", cols}, {"rows", rows}});
}

void Invocation::cancel(StopCause cause) {
  if (cancel_requested_ || finished_) return;
  cancel_requested_ = true;
  stop_cause_ = cause;
  if (cause == StopCause::caller_left)
    on_output("\r\n\x1b[31m调用者已离开房间，运行已结束。\x1b[0m\r\n");
  if (http_) {
    http_->cancel();
    return;
  }
  if (!pty_) return;
  pty_->interrupt();
  cancel_timer_.expires_after(CANCEL_GRACE);
  cancel_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || exit_status_) return;
    killed_ = true;
    pty_->kill();
  });
}

void Invocation::limit_time(std::chrono::seconds limit) {
  limit_timer_.expires_after(limit);
  limit_timer_.async_wait([this, limit, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || finished_ || cancel_requested_) return;
    on_output("\r\n\x1b[31m已达运行时间上限（" + std::to_string(limit.count()) +
              " 秒），运行已结束。\x1b[0m\r\n");
    cancel(StopCause::time_limit);
  });
}

void Invocation::child_may_have_exited() {
  if (!pty_ || exit_status_) return;
  exit_status_ = pty_->poll_exit();
  if (!exit_status_) return;
  cancel_timer_.cancel();
  if (!pty_eof_) {
    drain_timer_.expires_after(DRAIN_AFTER_EXIT);
    drain_timer_.async_wait([this, alive = alive_](const boost::system::error_code&) {
      if (!*alive) return;
      drained_ = true;
      maybe_finish();
    });
  }
  maybe_finish();
}

void Invocation::maybe_finish() {
  if (!exit_status_) {
    // The terminal closed first: the program may already be gone without a signal seen yet.
    if (pty_eof_ && pty_) exit_status_ = pty_->poll_exit();
    if (!exit_status_) return;
  }
  if (!pty_eof_ && !drained_) return;
  finish(exit_reason());
}

std::string Invocation::stop_reason() const {
  switch (stop_cause_) {
    case StopCause::time_limit:
      return "time-limit";
    case StopCause::caller_left:
      return "caller-left";
    case StopCause::caller:
      break;
  }
  return killed_ ? "timeout_kill" : "cancelled";
}

std::string Invocation::exit_reason() const {
  if (cancel_requested_) return stop_reason();
  const int status = *exit_status_;
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? "done" : "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return std::string("killed by SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "ended";
}

void Invocation::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  coalesce_timer_.cancel();
  cancel_timer_.cancel();
  drain_timer_.cancel();
  limit_timer_.cancel();
  flush();
  host_.finished(id_, reason);
}

bool Invocation::first_refusal_of(const Sender& s) {
  return refused_senders_.insert(s.device_id + (s.proven ? "" : "#" + std::to_string(s.conn_id)))
      .second;
}

}  // namespace agent_host
