#include "net/ws_connection.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "log.hpp"

namespace tessary::net {
namespace {

// Silence for half of this makes Beast send a ping; silence for all of it drops the peer.
constexpr auto kIdleTimeout = std::chrono::seconds(40);
// Upgrade and close handshakes that take longer than this are abandoned.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

}  // namespace

WsConnection::WsConnection(beast::tcp_stream&& stream, std::size_t max_frame_bytes)
    : ws_(std::move(stream)) {
  ws_.read_message_max(max_frame_bytes);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = kIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
}

WsConnection::~WsConnection() = default;

void WsConnection::run(http::Request req, Decorator decorate) {
  // Every step of this connection runs on its strand.
  boost::asio::dispatch(ws_.get_executor(), [self = shared_from_this(), req = std::move(req),
                                             decorate = std::move(decorate)]() mutable {
    self->do_accept(std::move(req), std::move(decorate));
  });
}

void WsConnection::do_accept(http::Request req, Decorator decorate) {
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::decorator(std::move(decorate)));
  ws_.async_accept(req, beast::bind_front_handler(&WsConnection::on_accept, shared_from_this()));
}

void WsConnection::on_accept(beast::error_code ec) {
  if (ec) return;
  ws_.text(true);
  open_ = true;
  on_open();
  do_read();
}

void WsConnection::do_read() {
  ws_.async_read(buffer_, beast::bind_front_handler(&WsConnection::on_read, shared_from_this()));
}

void WsConnection::on_read(beast::error_code ec, std::size_t) {
  if (ec) {
    if (ec == websocket::error::message_too_big) log::info("closing a connection: frame too large");
    finish();
    return;
  }
  if (ws_.got_text()) {
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    on_text(std::move(text));
  } else {
    buffer_.consume(buffer_.size());  // binary frames carry nothing of ours
  }
  if (!finished_) do_read();
}

void WsConnection::deliver(std::shared_ptr<const std::string> frame) {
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
  boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drain_inbox(); });
}

void WsConnection::drain_inbox() {
  std::vector<std::shared_ptr<const std::string>> batch;
  bool overflow = false;
  {
    std::lock_guard lock(inbox_mu_);
    batch.swap(inbox_);
    overflow = inbox_overflow_;
    drain_posted_ = false;
  }
  if (overflow) {
    if (open_ && !finished_) drop("slow consumer");
    return;
  }
  for (auto& frame : batch) on_send(std::move(frame));
}

void WsConnection::on_send(std::shared_ptr<const std::string> frame) {
  if (!open_ || finished_ || close_reason_) return;
  if (queue_.size() >= kMaxQueuedFrames || queued_bytes_ + frame->size() > kMaxQueuedBytes) {
    drop("slow consumer");
    return;
  }
  queued_bytes_ += frame->size();
  queue_.push_back(std::move(frame));
  if (!writing_) do_write();
}

void WsConnection::do_write() {
  writing_ = true;
  ws_.async_write(boost::asio::buffer(*queue_.front()),
                  beast::bind_front_handler(&WsConnection::on_write, shared_from_this()));
}

void WsConnection::on_write(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) {
    queue_.clear();
    queued_bytes_ = 0;
    return;  // the read side sees the failure too and finishes
  }
  queued_bytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (!queue_.empty()) {
    do_write();
  } else if (close_reason_) {
    do_close();
  }
}

void WsConnection::close_after_queue(websocket::close_reason reason) {
  // Posted like deliver(), so frames handed over before this call go out first.
  boost::asio::post(ws_.get_executor(), [self = shared_from_this(), reason = std::move(reason)] {
    if (self->close_reason_ || self->finished_) return;
    self->close_reason_ = reason;
    if (!self->writing_) self->do_close();
  });
}

void WsConnection::do_close() {
  ws_.async_close(*close_reason_, [self = shared_from_this()](beast::error_code) {});
}

void WsConnection::drop(const char* why) {
  log::info(std::string("dropping a connection: ") + why);
  queue_.clear();
  queued_bytes_ = 0;
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

void WsConnection::finish() {
  if (finished_) return;
  finished_ = true;
  if (open_) on_closed();
}

}  // namespace tessary::net
