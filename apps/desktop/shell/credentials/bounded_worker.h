#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

namespace tessary {

// Runs jobs one at a time on a thread of its own and waits for each at most `bound`, so a peer
// that never answers cannot hold up the caller. A job past its bound is cancelled through its
// GCancellable and its result is dropped; later jobs queue behind it.
class BoundedWorker {
 public:
  explicit BoundedWorker(std::chrono::milliseconds bound);
  BoundedWorker(const BoundedWorker&) = delete;
  BoundedWorker& operator=(const BoundedWorker&) = delete;
  ~BoundedWorker();

  std::chrono::milliseconds bound() const { return bound_; }

  // `job` runs on the worker's thread; it must honour the cancellable it is given.
  template <class T>
  Result<T> run(std::function<Result<T>(GCancellable*)> job) {
    auto result = std::make_shared<std::optional<Result<T>>>();
    bool finished = run_erased([job = std::move(job), result](GCancellable* cancellable) {
      result->emplace(job(cancellable));
    });
    if (!finished) return Failure{overdue_text()};
    return std::move(**result);
  }

  // Runs `task` on the worker's thread after every `interval` without a job, until it returns
  // true. Replaces a task set before.
  void repeat_while_idle(std::chrono::milliseconds interval, std::function<bool()> task);

 private:
  struct Shared;
  bool run_erased(std::function<void(GCancellable*)> job);
  std::string overdue_text() const;

  std::chrono::milliseconds bound_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tessary
