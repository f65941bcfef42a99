/*
 * Blocked signals are collected by a watcher thread, which wakes a second thread to run the
 * registered stop and meanwhile keeps the deadline itself. The two share the flags and the stop
 * function under one mutex and signal changes through one condition variable.
 */
#include "stop_signals.hpp"

#include <pthread.h>

#include <cstdlib>
#include <optional>

#include "log.hpp"

namespace tessary {
namespace {

// How often the watcher looks at the clock and at whether the process is done.
constexpr timespec kPoll{0, 100'000'000};

}  // namespace

StopSignals::StopSignals(std::chrono::milliseconds limit) : limit_(limit) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // Blocked signals stay pending, which lets sigtimedwait collect them; both threads start after
  // this and inherit the mask.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  stopper_ = std::thread([this] { run_stop(); });
  watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
  watcher_.join();
  stopper_.join();
}

void StopSignals::on_signal(std::function<void()> stop) {
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
}

void StopSignals::wait_stopped() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !requested_ || stopped_; });
}

void StopSignals::run_stop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return requested_ || finished_; });
  // Woken by the destructor with no signal received: there is nothing to run.
  if (!requested_) return;
  auto stop = stop_;
  // The stop runs unlocked, so the watcher can still take the mutex to see a second signal or the
  // deadline.
  lock.unlock();
  stop();
  lock.lock();
  stopped_ = true;
  changed_.notify_all();
}

void StopSignals::watch() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    // Returns -1 after 100 ms without a signal, so the checks below run about ten times a second.
    const int signal = sigtimedwait(&signals_, nullptr, &kPoll);
    std::unique_lock lock(mu_);
    if (finished_) return;
    if (signal > 0) {
      if (requested_) {
        log::warn("stopping at once, on a second signal");
        std::_Exit(1);
      }
      // Still starting: nothing is served yet, so nothing is lost.
      if (!stop_) std::_Exit(0);
      requested_ = true;
      deadline = std::chrono::steady_clock::now() + limit_;
      changed_.notify_all();
    } else if (deadline && std::chrono::steady_clock::now() > *deadline) {
      log::error("did not stop within " + std::to_string(limit_.count()) + " ms; stopping at once");
      std::_Exit(1);
    }
  }
}

}  // namespace tessary
