#pragma once
// One HTTP connection: reads requests, answers them one at a time, and hands
// WebSocket upgrades to the relay or the agent endpoint.
#include <array>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>

#include "http/types.hpp"
#include "net/bounded_pool.hpp"
#include "net/connection_limits.hpp"
#include "services.hpp"

namespace tessary::net {

namespace beast = boost::beast;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // Requests are answered on `blocking`, the pool for work that may block; those that hash a
  // password on `hashing`.
  HttpSession(boost::asio::ip::tcp::socket&& socket, Services& services,
              boost::asio::thread_pool& blocking, BoundedPool& hashing, ConnectionSlot slot);
  void run();

 private:
  void do_read();
  void on_read(beast::error_code ec, std::size_t bytes);
  void upgrade(http::Request req);
  // Whom a request counts for: its client's address, an IPv6 one as its /64.
  std::string client_of(const http::Request& req) const;
  void answer_on(http::Request req, bool hashing);
  void do_write(http::Response res);
  void on_write(bool close, beast::error_code ec, std::size_t bytes);
  void do_close();
  void do_drain();
  void on_drain(beast::error_code ec, std::size_t bytes);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::array<char, 16 * 1024> drain_{};
  Services& services_;
  boost::asio::thread_pool& blocking_;
  BoundedPool& hashing_;
  std::optional<http::bhttp::request_parser<http::bhttp::string_body>> parser_;
  std::shared_ptr<http::Response> response_;
  std::optional<boost::asio::ip::address> peer_;
  ConnectionSlot slot_;  // passed on to a WebSocket that this connection becomes
};

}  // namespace tessary::net
