/*
 * Owns the server's event loops and its two thread pools, and shuts them down in order.
 */
#include "net/event_loops.hpp"

namespace tessary::net {

EventLoops::EventLoops(unsigned loops, unsigned blocking_threads, unsigned hash_threads,
                       std::size_t hash_queue)
    : blocking_(std::max(1u, blocking_threads)), hashing_(std::max(1u, hash_threads), hash_queue) {
  for (unsigned i = 0; i < std::max(1u, loops); ++i) {
    // Each loop is run by exactly one thread.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

EventLoops::~EventLoops() {
  stop();
  // Loops stop first, but are destroyed only after both joins, so a job still running can post to
  // its loop.
  blocking_.join();
  hashing_.join();
}

boost::asio::io_context& EventLoops::next() {
  // With three loops the picks run 0, 1, 2, 0.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::run() {
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs loop 0 below.
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads.emplace_back([this, i] { loops_[i]->run(); });
  loops_.front()->run();
  for (auto& t : threads) t.join();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace tessary::net
