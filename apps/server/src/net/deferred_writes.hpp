#pragma once
// Connections of one event loop whose queued frames wait for the loop's next
// flush. A connection that wrote less than a flush interval ago does not write
// again at once: under a stream of frames it writes once per interval, many
// frames in one system call, instead of once per frame; when traffic is light
// every frame still leaves at once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tessary::net {

// How long frames for a busy connection may wait to be gathered into one write.
inline constexpr auto kFlushInterval = std::chrono::milliseconds(2);

class DeferredWrites : public boost::asio::execution_context::service {
 public:
  using key_type = DeferredWrites;
  static inline boost::asio::execution_context::id id;

  explicit DeferredWrites(boost::asio::execution_context& context);

  // Runs `flush` at the next flush; only from the loop's own thread.
  void add(std::weak_ptr<void> owner, std::function<void()> flush);

 private:
  struct Pending {
    std::weak_ptr<void> owner;  // a connection that ended meanwhile is skipped
    std::function<void()> flush;
  };
  void shutdown() override;
  void on_timer(boost::system::error_code ec);

  boost::asio::steady_timer timer_;
  std::vector<Pending> pending_;
  bool armed_ = false;
};

}  // namespace tessary::net
