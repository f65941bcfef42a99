#pragma once
// Gives memory that the allocator keeps after a burst back to the system. A
// backlog of frames (a slow reader, a flood, a replay) is freed once it is
// written, but the allocator keeps the freed pages for reuse, so without this the
// resident size of the server only ever shows its highest point.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tessary::util {

class HeapRelease {
 public:
  // Looks every `interval`, and releases once at least `min_free` bytes lie unused.
  HeapRelease(std::chrono::milliseconds interval, std::size_t min_free);
  ~HeapRelease();
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;

 private:
  void run();

  std::chrono::milliseconds interval_;
  std::size_t min_free_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Unused bytes the allocator holds, and gives them back; 0 where this is not known.
std::size_t heap_free_bytes();
void release_heap();

}  // namespace tessary::util
