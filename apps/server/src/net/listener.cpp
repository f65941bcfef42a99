#include "net/listener.hpp"

#include <boost/beast/core/bind_handler.hpp>

#include "log.hpp"
#include "net/http_session.hpp"

namespace tessary::net {
namespace {

// After a failed accept (usually out of descriptors), wait before trying again
// instead of spinning.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// A flood of refused connections logs a line per this many, not one each.
constexpr std::size_t kLogEveryRefusals = 1000;

}  // namespace

Listener::Listener(EventLoops& loops, boost::asio::ip::tcp::endpoint endpoint, Services& services,
                   ConnectionLimits& limits)
    : loops_(loops),
      acceptor_(loops.first()),
      retry_(loops.first()),
      services_(services),
      limits_(limits) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);
}

void Listener::run() { do_accept(); }

void Listener::do_accept() {
  acceptor_.async_accept(
      loops_.next(), boost::beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
  if (ec) {
    // Out of descriptors and the like: log, and keep accepting once some are freed.
    log::warn("accept failed: " + ec.message());
    retry_.expires_after(kAcceptRetryDelay);
    retry_.async_wait(
        [self = shared_from_this()](boost::system::error_code) { self->do_accept(); });
    return;
  }
  auto remote = socket.remote_endpoint(ec);
  auto slot = ec ? std::nullopt
                 : limits_.admit(remote.address(),
                                 services_.settings.trusted_proxies.contains(remote.address()));
  if (!slot) {
    // Closed at once: a peer past its share gets no descriptor to hold.
    if (refused_++ % kLogEveryRefusals == 0) {
      log::warn("connection limit reached; refusing connections (" + std::to_string(refused_) +
                " so far)");
    }
    socket.close(ec);
  } else {
    boost::asio::ip::tcp::no_delay nodelay(true);
    socket.set_option(nodelay, ec);
    std::make_shared<HttpSession>(std::move(socket), services_, loops_.blocking(), loops_.hashing(),
                                  std::move(*slot))
        ->run();
  }
  do_accept();
}

}  // namespace tessary::net
