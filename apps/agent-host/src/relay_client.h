// The one WebSocket to the relay's agent endpoint: connects, reconnects with backoff, and
// writes a bounded queue of frames with one write in flight.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace agent_host {

struct RelayUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};
std::optional<RelayUrl> parse_relay_url(std::string_view url);

class Connection;

class RelayClient {
 public:
  struct Events {
    // Frames that open every connection (hello, adapters), in order.
    std::function<std::vector<std::string>()> greeting;
    std::function<void(const std::string&)> on_text;
    std::function<void()> on_disconnected;
  };

  RelayClient(boost::asio::io_context& io, boost::asio::ssl::context& tls, RelayUrl url,
              std::string auth_token, Events events);
  ~RelayClient();

  void start();
  // Queues one text frame; kept across reconnections.
  void send(std::string text);
  // Calls `ready` (from the event loop) once the queue is short enough to take more output.
  void when_writable(std::function<void()> ready);
  // The relay accepted this connection; the next failure starts the backoff anew.
  void mark_healthy() { backoff_ms_ = 0; }
  size_t queued_bytes() const { return queued_bytes_; }

 private:
  void connect();
  void on_open(uint64_t generation);
  void on_closed(uint64_t generation, const std::string& why);
  void pump();
  void notify_writable();

  boost::asio::io_context& io_;
  boost::asio::ssl::context& tls_;
  RelayUrl url_;
  std::string auth_token_;
  Events events_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<Connection> conn_;
  uint64_t generation_ = 0;
  bool open_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  std::vector<std::function<void()>> waiting_;
  int backoff_ms_ = 0;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace agent_host
