#pragma once
// One accepted WebSocket: a read loop, and a bounded send queue with one write
// in flight. Subclasses say what a frame means (the relay, the agent endpoint).
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/types.hpp"
#include "relay/member.hpp"

namespace tessary::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// When a reader falls this far behind, it is disconnected rather than allowed
// to hold the memory of every frame it has not taken.
inline constexpr std::size_t kMaxQueuedFrames = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

class WsConnection : public relay::Member, public std::enable_shared_from_this<WsConnection> {
 public:
  using Decorator = std::function<void(websocket::response_type&)>;

  WsConnection(beast::tcp_stream&& stream, std::size_t max_frame_bytes);
  ~WsConnection() override;

  // Completes the upgrade that `req` asked for, then starts reading.
  void run(http::Request req, Decorator decorate);
  void deliver(std::shared_ptr<const std::string> frame) override;

 protected:
  virtual void on_open() = 0;
  virtual void on_text(std::string text) = 0;
  // Once, when the connection has ended (after a successful open).
  virtual void on_closed() = 0;
  // Sends what is queued, then closes with the given reason.
  void close_after_queue(websocket::close_reason reason);

 private:
  void do_accept(http::Request req, Decorator decorate);
  void on_accept(beast::error_code ec);
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  void drain_inbox();
  void on_send(std::shared_ptr<const std::string> frame);
  void do_write();
  void on_write(beast::error_code ec, std::size_t bytes);
  void do_close();
  void drop(const char* why);
  void finish();

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // Frames handed over from other threads wait here; one posted drain moves them
  // all to the queue, instead of one posted task per frame.
  std::mutex inbox_mu_;
  std::vector<std::shared_ptr<const std::string>> inbox_;
  bool drain_posted_ = false;
  bool inbox_overflow_ = false;

  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool finished_ = false;
  std::optional<websocket::close_reason> close_reason_;
};

}  // namespace tessary::net
