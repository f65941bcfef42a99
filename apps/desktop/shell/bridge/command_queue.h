#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge/command_registry.h"

namespace tessary {

using Reply = std::function<void(Result<Json>)>;

// Runs bridge commands one at a time, in arrival order, on one worker thread, so a long command
// (a doctor run, a kill and reap) never blocks the window. Every submitted call gets exactly one
// reply, handed to `deliver`, which moves it to the thread that may answer the page.
class CommandQueue {
 public:
  using Deliver = std::function<void(std::function<void()>)>;

  CommandQueue(const CommandRegistry& registry, Deliver deliver);
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  ~CommandQueue();

  void submit(BridgeCall call, Reply reply);

  // Refuses new calls, answers waiting ones with a shutdown text, calls `interrupt` (to cut a
  // long-running command short) and waits for the running command to end.
  void shutdown(const std::function<void()>& interrupt = {});

 private:
  struct Job {
    BridgeCall call;
    Reply reply;
  };

  void work();
  void answer(Reply reply, Result<Json> result);

  const CommandRegistry& registry_;
  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::thread worker_;
};

inline constexpr const char* kShuttingDownText = "Tessary desktop is shutting down";

}  // namespace tessary
