#include "net/ws_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>

#include "log.hpp"

namespace tessary::net {
namespace {

// Silence for this long makes the server send a ping; silence for twice as long drops the peer.
constexpr auto kPingAfter = std::chrono::seconds(20);
// Upgrade and close handshakes that take longer than this are abandoned.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Each read takes up to this much, so bursts of small frames come in few reads...
constexpr std::size_t kReadChunk = 64 * 1024;
// ...and one wake-up reads at most this many times, so a flooding peer cannot
// keep the thread from other connections.
constexpr int kMaxReadsPerWake = 16;
// One write gathers at most this many frames, or about this many bytes, so a
// long queue still lets other connections' handlers run between writes.
constexpr std::size_t kMaxFramesPerWrite = 256;
constexpr std::size_t kMaxBytesPerWrite = 1024 * 1024;

ws::Opcode opcode_of(const ws::OutFrame& frame) {
  return static_cast<ws::Opcode>(frame.header[0] & 0x0F);
}
bool is_close(const ws::OutFrame& frame) { return opcode_of(frame) == ws::Opcode::kClose; }
bool is_control(const ws::OutFrame& frame) {
  return static_cast<unsigned char>(opcode_of(frame)) >= 0x8;
}

}  // namespace

WsConnection::WsConnection(beast::tcp_stream&& stream, std::size_t max_frame_bytes,
                           std::chrono::seconds message_deadline)
    : socket_(stream.release_socket()),
      loop_(*socket_.get_executor().target<boost::asio::io_context::executor_type>()),
      deferred_(boost::asio::use_service<DeferredWrites>(loop_.context())),
      timer_(socket_.get_executor()),
      reader_(max_frame_bytes),
      message_deadline_(message_deadline) {
  beast::error_code ec;
  // Frames are batched here already; Nagle's algorithm would only hold the last
  // batch back until the peer's delayed acknowledgement.
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  // The reads that follow a completed one must not block the thread.
  socket_.non_blocking(true, ec);
}

WsConnection::~WsConnection() = default;

void WsConnection::run(http::Request req, Decorator decorate) {
  // Every step of this connection runs on its loop.
  boost::asio::dispatch(
      loop_, [self = shared_from_this(), req = std::move(req), decorate = std::move(decorate)] {
        self->upgrade_ = std::make_shared<ws::UpgradeResponse>(ws::switching_protocols(req));
        decorate(*self->upgrade_);
        self->arm_timer(kHandshakeTimeout);
        http::bhttp::async_write(self->socket_, *self->upgrade_,
                                 beast::bind_front_handler(&WsConnection::on_upgraded, self));
      });
}

void WsConnection::on_upgraded(beast::error_code ec, std::size_t) {
  upgrade_.reset();
  if (ec) return shut();
  open_ = true;
  arm_timer(kPingAfter);
  on_open();
  do_read();
}

void WsConnection::do_read() {
  // A small read of the connection's own wakes it when bytes arrive; the rest is
  // read straight after into one buffer per thread, so an idle connection holds
  // no large buffer. (A bare readiness wait could miss bytes that arrive between
  // the last read and the wait.)
  reading_ = true;
  socket_.async_read_some(boost::asio::buffer(first_bytes_),
                          beast::bind_front_handler(&WsConnection::on_read, shared_from_this()));
}

void WsConnection::on_read(beast::error_code ec, std::size_t bytes) {
  reading_ = false;
  if (ec) return finish();
  if (!consume(first_bytes_.data(), bytes)) return;
  thread_local std::vector<char> chunk(kReadChunk);
  for (int round = 0; round < kMaxReadsPerWake; ++round) {
    bytes = socket_.read_some(boost::asio::buffer(chunk), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    if (ec) return finish();
    if (!consume(chunk.data(), bytes)) return;
    if (bytes < chunk.size()) break;  // the socket is drained
  }
  do_read();
}

bool WsConnection::consume(const char* data, std::size_t size) {
  heard_ = true;
  bool keep_reading = false;
  if (partial_.empty()) {
    std::string_view input(data, size);
    keep_reading = take_frames(input);
    partial_.assign(input);
  } else {
    partial_.append(data, size);
    std::string_view input(partial_);
    keep_reading = take_frames(input);
    partial_.erase(0, partial_.size() - input.size());
  }
  if (partial_.empty() && partial_.capacity() > kReadChunk) {
    partial_ = std::string();  // a large message passed: do not keep its memory
  }
  if (partial_.empty() && !reader_.mid_message()) {
    message_started_.reset();
  } else if (!message_started_) {
    start_message_clock();
  }
  return keep_reading;
}

bool WsConnection::take_frames(std::string_view& input) {
  while (!finished_ && !close_received_ && !reader_failed_ && !paused_) {
    auto next = reader_.next(input);
    if (std::holds_alternative<ws::NeedMore>(next)) return true;
    if (auto* failure = std::get_if<ws::Failure>(&next)) {
      fail(*failure);
      return false;
    }
    handle(std::get<ws::Message>(std::move(next)));
  }
  return false;
}

void WsConnection::handle(ws::Message message) {
  switch (message.opcode) {
    case ws::Opcode::kText:
      if (!close_sent_) on_text(std::move(message.payload));
      break;
    case ws::Opcode::kPing:
      send_pong(std::move(message.payload));
      break;
    case ws::Opcode::kClose:
      close_received_ = true;
      if (close_sent_) {
        shut();  // the closing handshake we began is complete
      } else {
        auto code =
            message.close_code == ws::kCloseNoStatus ? ws::kCloseNormal : message.close_code;
        begin_close(ws::close_frame(code, {}), /*wait_for_peer=*/false);
      }
      break;
    default:
      break;  // binary frames carry nothing of ours; pongs only show the peer is there
  }
}

void WsConnection::deliver(ws::OutFramePtr frame) {
  if (holding_) {
    std::lock_guard lock(inbox_mu_);
    if (holding_) {
      if (held_.size() >= kMaxQueuedFrames) {
        inbox_overflow_ = true;
      } else {
        held_.push_back(std::move(frame));
      }
      return;
    }
  }
  if (loop_.running_in_this_thread()) {
    // Sent from this connection's own loop: queued at once, without a hand-over.
    on_send(std::move(frame));
    return;
  }
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_.size() >= kMaxQueuedFrames) {
      inbox_overflow_ = true;
    } else {
      inbox_.push_back(std::move(frame));
    }
    if (drain_posted_) return;
    drain_posted_ = true;
  }
  boost::asio::post(loop_, [self = shared_from_this()] { self->drain_inbox(); });
}

void WsConnection::hold() { holding_ = true; }

void WsConnection::release(std::vector<ws::OutFramePtr> first) {
  boost::asio::post(loop_, [self = shared_from_this(), first = std::move(first)]() mutable {
    std::vector<ws::OutFramePtr> held;
    {
      std::lock_guard lock(self->inbox_mu_);
      held.swap(self->held_);
      self->holding_ = false;
    }
    // Frames delivered from now on go through the inbox, drained after this.
    for (auto& frame : first) self->on_send(std::move(frame));
    for (auto& frame : held) self->on_send(std::move(frame));
    self->drain_inbox();
  });
}

void WsConnection::pause_reading() { paused_ = true; }

std::function<void()> WsConnection::resumer() {
  return [weak = weak_from_this(), loop = loop_] {
    boost::asio::post(loop, [weak] {
      auto self = weak.lock();
      if (!self || !self->paused_ || self->finished_) return;
      self->paused_ = false;
      if (self->message_started_) self->start_message_clock();
      // First the frames read before the pause, then the socket again.
      if (self->consume(nullptr, 0) && !self->reading_) self->do_read();
    });
  };
}

void WsConnection::drain_inbox() {
  std::vector<ws::OutFramePtr> batch;
  bool overflow = false;
  {
    std::lock_guard lock(inbox_mu_);
    batch.swap(inbox_);
    overflow = inbox_overflow_;
    drain_posted_ = false;
  }
  if (overflow) return drop_later("slow consumer");
  for (auto& frame : batch) on_send(std::move(frame));
}

bool WsConnection::room_for(std::size_t bytes) {
  if (queue_.size() < kMaxQueuedFrames && queued_bytes_ + bytes <= kMaxQueuedBytes) return true;
  drop_later("slow consumer");
  return false;
}

void WsConnection::on_send(ws::OutFramePtr frame) {
  if (!open_ || finished_ || close_sent_ || dropping_) return;
  if (!room_for(frame->size())) return;
  queued_bytes_ += frame->size();
  queue_.push_back(std::move(frame));
  if (in_flight_ == 0) write_soon();
}

void WsConnection::write_soon() {
  if (flush_pending_) return;
  if (std::chrono::steady_clock::now() - last_write_ >= kFlushInterval) return do_write();
  flush_pending_ = true;
  deferred_.add(weak_from_this(), [this] {
    flush_pending_ = false;
    if (in_flight_ == 0 && !queue_.empty() && !finished_) do_write();
  });
}

void WsConnection::send_pong(std::string payload) {
  if (finished_ || close_sent_ || dropping_) return;
  auto pong = ws::make_frame(ws::Opcode::kPong, std::move(payload));
  // Control frames wait together right behind the write in flight. A peer that
  // pings without reading would otherwise pile up one pong per ping; answering
  // only the latest is what the protocol allows.
  for (auto i = in_flight_; i < queue_.size() && is_control(*queue_[i]); ++i) {
    if (opcode_of(*queue_[i]) != ws::Opcode::kPong) continue;
    queued_bytes_ = queued_bytes_ - queue_[i]->size() + pong->size();
    queue_[i] = std::move(pong);
    return;
  }
  send_control(std::move(pong));
}

void WsConnection::send_control(ws::OutFramePtr frame) {
  if (finished_ || close_sent_ || dropping_) return;
  if (!room_for(frame->size())) return;
  // Ahead of queued messages, never inside the write in flight.
  queued_bytes_ += frame->size();
  queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_), std::move(frame));
  if (in_flight_ == 0) do_write();
}

void WsConnection::begin_close(ws::OutFramePtr close, bool wait_for_peer) {
  if (finished_ || close_sent_) return;
  close_sent_ = true;
  if (!wait_for_peer) {
    // Answering the peer's close, or failing: what was not yet written is dropped.
    while (queue_.size() > in_flight_) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
  }
  queued_bytes_ += close->size();
  queue_.push_back(std::move(close));
  arm_timer(kHandshakeTimeout);
  if (in_flight_ == 0) do_write();
}

void WsConnection::do_write() {
  last_write_ = std::chrono::steady_clock::now();
  write_buffers_.clear();
  std::size_t bytes = 0;
  bool has_close = false;
  while (in_flight_ < queue_.size() && in_flight_ < kMaxFramesPerWrite &&
         (in_flight_ == 0 || bytes < kMaxBytesPerWrite)) {
    const auto& frame = *queue_[in_flight_++];
    write_buffers_.emplace_back(frame.header.data(), frame.header_size);
    if (!frame.payload.empty())
      write_buffers_.emplace_back(frame.payload.data(), frame.payload.size());
    bytes += frame.size();
    has_close = has_close || is_close(frame);
  }
  // Try at once: a socket with room takes the whole batch in this one call, and
  // no asynchronous operation is set up for it.
  beast::error_code ec;
  std::size_t written = socket_.write_some(write_buffers_, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    written = 0;
    ec = {};
  }
  if (!ec && written == bytes && !has_close) return on_write(ec, written);
  if (ec || written == bytes) {
    // Ending the connection here could reach the room table from a caller that
    // holds it, so the end is taken up from the loop instead.
    boost::asio::post(loop_,
                      [self = shared_from_this(), ec, written] { self->on_write(ec, written); });
    return;
  }
  rest_.emplace(write_buffers_);
  rest_->consume(written);
  boost::asio::async_write(
      socket_, *rest_,
      [self = shared_from_this(), written](beast::error_code ec, std::size_t more) {
        self->rest_.reset();
        self->on_write(ec, written + more);
      });
}

void WsConnection::on_write(beast::error_code ec, std::size_t) {
  bool wrote_close = false;
  for (; in_flight_ > 0; --in_flight_) {
    wrote_close = wrote_close || is_close(*queue_.front());
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
  }
  if (ec) {
    queue_.clear();
    queued_bytes_ = 0;
    return shut();  // the read side then ends the connection
  }
  if (wrote_close) {
    // Our close went out: done if it answered the peer's, else wait for the peer's answer.
    if (close_received_ || reader_failed_) return shut();
    return;
  }
  if (!queue_.empty()) write_soon();
}

void WsConnection::close_after_queue(websocket::close_reason reason) {
  // Posted like deliver(), so frames handed over before this call go out first.
  boost::asio::post(socket_.get_executor(), [self = shared_from_this(),
                                             reason = std::move(reason)] {
    self->drain_inbox();
    self->begin_close(ws::close_frame(static_cast<std::uint16_t>(reason.code),
                                      std::string_view(reason.reason.data(), reason.reason.size())),
                      /*wait_for_peer=*/true);
  });
}

void WsConnection::start_message_clock() {
  // The deadline keeps a peer from holding an unfinished message's memory by
  // trickling bytes. The keep-alive tick checks it; a deadline shorter than the
  // tick needs a tick of its own.
  message_started_ = std::chrono::steady_clock::now();
  if (message_deadline_ < kPingAfter && !close_sent_) arm_timer(message_deadline_);
}

void WsConnection::arm_timer(std::chrono::steady_clock::duration after) {
  timer_.expires_after(after);
  timer_.async_wait(beast::bind_front_handler(&WsConnection::on_timer, shared_from_this()));
}

void WsConnection::on_timer(beast::error_code ec) {
  if (ec || finished_) return;               // re-armed, or over
  if (!open_ || close_sent_) return shut();  // a handshake took too long
  auto next_tick = std::chrono::steady_clock::duration(kPingAfter);
  if (message_started_ && !paused_) {
    auto left = *message_started_ + message_deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return drop("message not finished in time");
    }
    next_tick = std::min(next_tick, left);
  }
  if (heard_ || paused_) {
    heard_ = false;
    ping_sent_ = false;
  } else if (ping_sent_) {
    return drop("no answer to ping");
  } else {
    ping_sent_ = true;
    send_control(ws::make_frame(ws::Opcode::kPing, {}));
  }
  arm_timer(next_tick);
}

void WsConnection::fail(const ws::Failure& failure) {
  log::info(std::string("closing a connection: ") + failure.why);
  reader_failed_ = true;
  begin_close(ws::close_frame(failure.code, failure.why), /*wait_for_peer=*/false);
}

void WsConnection::drop_later(const char* why) {
  // Not at once: the sender may hold the room table, and ending this connection leaves its room.
  if (dropping_ || finished_) return;
  dropping_ = true;
  boost::asio::post(loop_, [self = shared_from_this(), why] { self->drop(why); });
}

void WsConnection::drop(const char* why) {
  log::info(std::string("dropping a connection: ") + why);
  // Frames being written stay until their write completes: it still reads them.
  while (queue_.size() > in_flight_) {
    queued_bytes_ -= queue_.back()->size();
    queue_.pop_back();
  }
  shut();
}

void WsConnection::shut() {
  beast::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
  // A pending read ends the connection when it fails; without one, end it here.
  if (!reading_) finish();
}

void WsConnection::finish() {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  beast::error_code ec;
  socket_.close(ec);
  if (open_) on_closed();
}

}  // namespace tessary::net
