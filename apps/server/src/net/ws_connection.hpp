#pragma once
// One accepted WebSocket on one event loop: a read loop, and a bounded send queue with one write
// in flight. Each write takes every queued frame (up to a bound) at once, and
// frames arrive already encoded, shared by all their recipients, so a broadcast
// costs each connection one system call per batch rather than per message.
// Subclasses say what a frame means (the relay, the agent endpoint).
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/types.hpp"
#include "net/connection_limits.hpp"
#include "net/deferred_writes.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_handshake.hpp"
#include "relay/member.hpp"

namespace tessary::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// When a reader falls this far behind, it is disconnected rather than allowed
// to hold the memory of every frame it has not taken. Control frames count too.
inline constexpr std::size_t kMaxQueuedFrames = 4096;
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

class WsConnection : public relay::Member, public std::enable_shared_from_this<WsConnection> {
 public:
  using Decorator = std::function<void(ws::UpgradeResponse&)>;

  // A peer whose message has not arrived whole `message_deadline` after its first
  // byte is dropped.
  WsConnection(beast::tcp_stream&& stream, std::size_t max_frame_bytes,
               std::chrono::seconds message_deadline);
  ~WsConnection() override;

  // Answers the upgrade that `req` asked for (it has no handshake problem),
  // then starts reading.
  void run(http::Request req, Decorator decorate);
  void deliver(ws::OutFramePtr frame) override;
  void hold() override;
  void release(std::vector<ws::OutFramePtr> first) override;
  // Keeps the connection's place among the limits for as long as it lives.
  void hold(ConnectionSlot slot) { slot_ = std::move(slot); }

 protected:
  virtual void on_open() = 0;
  virtual void on_text(std::string text) = 0;
  // Once, when the connection has ended (after a successful open).
  virtual void on_closed() = 0;
  // Sends what is queued, then closes with the given reason.
  void close_after_queue(websocket::close_reason reason);
  // Stops taking frames from the peer (the rest of what was read waits) until
  // the callback made here runs, from any thread.
  void pause_reading();
  std::function<void()> resumer();

 private:
  void on_upgraded(beast::error_code ec, std::size_t bytes);
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  // Takes bytes read; false once reading should stop.
  bool consume(const char* data, std::size_t size);
  // Hands the whole frames at the front of `input` on; false once reading should stop.
  bool take_frames(std::string_view& input);
  void handle(ws::Message message);
  void drain_inbox();
  void on_send(ws::OutFramePtr frame);
  void send_control(ws::OutFramePtr frame);
  // Answers a ping; a pong not yet written is replaced, so at most one waits.
  void send_pong(std::string payload);
  // Whether the queue can take `bytes` more in one more frame; drops the peer if not.
  bool room_for(std::size_t bytes);
  void begin_close(ws::OutFramePtr close, bool wait_for_peer);
  // Writes now, or at the loop's next flush when this connection wrote a moment ago.
  void write_soon();
  void do_write();
  void on_write(beast::error_code ec, std::size_t bytes);
  // From now, the message that has begun arriving must be whole within the deadline.
  void start_message_clock();
  void arm_timer(std::chrono::steady_clock::duration after);
  void on_timer(beast::error_code ec);
  void fail(const ws::Failure& failure);
  void drop_later(const char* why);
  void drop(const char* why);
  void shut();
  void finish();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::io_context::executor_type loop_;  // the event loop that runs this connection
  DeferredWrites& deferred_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<ws::UpgradeResponse> upgrade_;

  // The start of a frame whose rest has not arrived yet.
  std::string partial_;
  // What the waiting read takes; a frame header and a short message fit.
  std::array<char, 256> first_bytes_{};
  ws::FrameReader reader_;
  std::chrono::seconds message_deadline_;

  // Frames handed over from other threads wait here; one posted drain moves them
  // all to the queue, instead of one posted task per frame.
  std::mutex inbox_mu_;
  std::vector<ws::OutFramePtr> inbox_;
  bool drain_posted_ = false;
  bool inbox_overflow_ = false;
  // While set, delivered frames wait in `held_` (a replay goes first).
  std::atomic<bool> holding_{false};
  std::vector<ws::OutFramePtr> held_;

  // The first `in_flight_` frames are being written.
  std::deque<ws::OutFramePtr> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t in_flight_ = 0;
  std::vector<boost::asio::const_buffer> write_buffers_;
  // What the socket did not take at once, written asynchronously.
  std::optional<beast::buffers_suffix<std::vector<boost::asio::const_buffer>>> rest_;
  std::chrono::steady_clock::time_point last_write_{};
  bool flush_pending_ = false;

  bool open_ = false;
  bool finished_ = false;
  bool close_sent_ = false;      // a close frame is queued or written
  bool close_received_ = false;  // the peer's close frame arrived
  bool reading_ = false;
  bool paused_ = false;         // reading stopped until the relay log has room again
  bool reader_failed_ = false;  // the peer broke the protocol: no answer is awaited
  bool heard_ = false;          // something arrived since the last keep-alive tick
  bool ping_sent_ = false;
  bool dropping_ = false;  // a drop is on its way: queue nothing more
  ConnectionSlot slot_;
  // When the message now arriving began (reset on resuming from a pause); a peer
  // that keeps one open too long is dropped.
  std::optional<std::chrono::steady_clock::time_point> message_started_;
};

}  // namespace tessary::net
