/*
 * Collects the flushes of one event loop and runs them together when a one-shot timer fires.
 */
#include "net/deferred_writes.hpp"

namespace tessary::net {

DeferredWrites::DeferredWrites(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      timer_(static_cast<boost::asio::io_context&>(context)) {}

void DeferredWrites::add(std::weak_ptr<void> owner, std::function<void()> flush) {
  pending_.push_back(Pending{std::move(owner), std::move(flush)});
  // The first add starts the timer and later ones share it.
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(kFlushInterval);
  timer_.async_wait([this](boost::system::error_code ec) { on_timer(ec); });
}

void DeferredWrites::on_timer(boost::system::error_code ec) {
  armed_ = false;
  if (ec) return;
  // Moved out first: a flush that calls add then fills a fresh list and starts the timer again.
  auto due = std::move(pending_);
  pending_.clear();
  for (auto& p : due) {
    if (auto alive = p.owner.lock()) p.flush();
  }
}

void DeferredWrites::shutdown() {
  pending_.clear();
  timer_.cancel();
}

}  // namespace tessary::net
