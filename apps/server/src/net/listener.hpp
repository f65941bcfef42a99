#pragma once
// Accepts TCP connections and starts an HttpSession for each, on the event loops in turn.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "net/connection_limits.hpp"
#include "net/event_loops.hpp"
#include "services.hpp"

namespace tessary::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Throws boost::system::system_error when the address cannot be bound.
  Listener(EventLoops& loops, boost::asio::ip::tcp::endpoint endpoint, Services& services,
           ConnectionLimits& limits);
  void run();
  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void do_accept();
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  EventLoops& loops_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Services& services_;
  ConnectionLimits& limits_;
  std::size_t refused_ = 0;  // connections turned away by a limit, for the log
};

}  // namespace tessary::net
