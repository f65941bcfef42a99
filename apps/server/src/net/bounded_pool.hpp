#pragma once
// A pool of threads that takes at most a fixed number of jobs at once (running and waiting):
// password hashing runs here, so its memory is bounded and a flood is refused at once
// instead of queueing without end behind every other request.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <utility>

namespace tessary::net {

class BoundedPool {
 public:
  BoundedPool(unsigned threads, std::size_t queue) : pool_(threads), limit_(threads + queue) {}

  // Runs `job` on the pool; false, and `job` dropped, when the pool is full.
  template <typename Job>
  bool try_post(Job&& job) {
    if (taken_.fetch_add(1, std::memory_order_acq_rel) >= limit_) {
      taken_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    boost::asio::post(pool_, [this, job = std::forward<Job>(job)]() mutable {
      struct Release {
        std::atomic<std::size_t>& taken;
        ~Release() { taken.fetch_sub(1, std::memory_order_acq_rel); }
      } release{taken_};
      job();
    });
    return true;
  }

  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
  std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace tessary::net
