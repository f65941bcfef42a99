#pragma once
// How the process stops. The first SIGINT or SIGTERM runs the orderly stop on a
// thread of its own; a second one, or an orderly stop that takes longer than the
// limit, ends the process at once. Nothing here waits on the event loops, so a
// node that is stuck still ends.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace tessary {

class StopSignals {
 public:
  // Blocks the signals in the calling thread, and so in every thread it starts
  // afterwards: construct it before any other thread exists.
  explicit StopSignals(std::chrono::milliseconds limit);
  // The orderly stop is over: the limit no longer applies.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What the first signal runs. A signal before this is set ends the process at once.
  void on_signal(std::function<void()> stop);
  // Waits until what the signal ran has returned; at once if no signal came.
  void wait_stopped();

 private:
  void watch();
  void run_stop();

  const std::chrono::milliseconds limit_;
  sigset_t signals_{};
  std::mutex mu_;
  std::condition_variable changed_;
  std::function<void()> stop_;
  bool requested_ = false;
  bool stopped_ = false;
  bool finished_ = false;
  std::thread stopper_;
  std::thread watcher_;
};

}  // namespace tessary
