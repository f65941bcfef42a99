#include "util/heap_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessary::util {

std::size_t heap_free_bytes() {
#if defined(__GLIBC__)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

void release_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

HeapRelease::HeapRelease(std::chrono::milliseconds interval, std::size_t min_free)
    : interval_(interval), min_free_(min_free), thread_([this] { run(); }) {}

HeapRelease::~HeapRelease() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapRelease::run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Its own thread: the release walks every arena, and no event loop waits for it.
    if (heap_free_bytes() >= min_free_) release_heap();
  }
}

}  // namespace tessary::util
