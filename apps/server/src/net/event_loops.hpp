#pragma once
// The server's threads: one event loop each, every connection pinned to one
// loop for its whole life, so a connection's steps never need a lock or a
// strand, and a frame for a connection on the sender's own loop is queued
// without a hand-over. Work that may block (synced SQLite commits, files) runs
// on a separate pool, so it never stalls a loop; password hashing has a bounded
// pool of its own, so it never holds up the cheap requests either.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "net/bounded_pool.hpp"

namespace tessary::net {

class EventLoops {
 public:
  EventLoops(unsigned loops, unsigned blocking_threads, unsigned hash_threads,
             std::size_t hash_queue);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  boost::asio::io_context& first() { return *loops_.front(); }
  // The loop for the next new connection, in turn.
  boost::asio::io_context& next();
  boost::asio::thread_pool& blocking() { return blocking_; }
  BoundedPool& hashing() { return hashing_; }

  // Runs every loop until stop(); the calling thread runs the first.
  void run();
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;  // loops wait for work instead of returning when idle
  std::atomic<std::size_t> next_{0};
  boost::asio::thread_pool blocking_;
  BoundedPool hashing_;
};

}  // namespace tessary::net
