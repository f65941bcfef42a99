/*
 * Runs jobs on one thread while the caller waits on a condition variable for a limited time. The
 * caller and the thread share the queue, the running job and the idle task through Shared, under
 * its mutex, which is released while a job or task body runs. Each Job carries its own cancellable
 * and a done flag, so an overdue job can be cancelled without touching the ones behind it.
 */
#include "credentials/bounded_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tessary {

namespace {

struct Job {
  explicit Job(std::function<void(GCancellable*)> body)
      : body(std::move(body)), cancellable(g_cancellable_new(), g_object_unref) {}
  std::function<void(GCancellable*)> body;
  std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable;
  bool done = false;
};

}  // namespace

// Shared with the thread, which may outlive the worker when a job ignores its cancel.
struct BoundedWorker::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<std::shared_ptr<Job>> jobs;
  std::shared_ptr<Job> running;
  std::function<bool()> idle_task;
  std::chrono::milliseconds idle_interval{0};
  bool stop = false;

  // Queued jobs come before the idle task, which runs only after a full interval in which no job
  // arrived.
  void loop() {
    std::unique_lock lock(mutex);
    auto woken = [this] { return stop || !jobs.empty(); };
    while (!stop) {
      if (!jobs.empty()) {
        running = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        // The body runs unlocked so that callers can queue jobs or time out meanwhile; only this
        // thread changes `running`.
        running->body(running->cancellable.get());
        lock.lock();
        running->done = true;
        running.reset();
        finished.notify_all();
      } else if (idle_task) {
        if (wake.wait_for(lock, idle_interval, woken)) continue;
        // Copied because repeat_while_idle may replace idle_task while the copy runs unlocked.
        std::function<bool()> task = idle_task;
        lock.unlock();
        bool done = task();
        lock.lock();
        if (done) idle_task = nullptr;
      } else {
        wake.wait(lock, woken);
      }
    }
  }
};

BoundedWorker::BoundedWorker(std::chrono::milliseconds bound)
    : bound_(bound), shared_(std::make_shared<Shared>()) {
  // The thread holds its own reference to Shared, which keeps the state alive after a detach.
  thread_ = std::thread([shared = shared_] { shared->loop(); });
}

BoundedWorker::~BoundedWorker() {
  bool busy = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
    // Jobs that have not started are dropped and never run.
    shared_->jobs.clear();
    if (shared_->running) {
      busy = true;
      g_cancellable_cancel(shared_->running->cancellable.get());
    }
  }
  shared_->wake.notify_all();
  // A job that ignores its cancel must not hold up the exit; it owns what it touches.
  if (busy) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool BoundedWorker::run_erased(std::function<void(GCancellable*)> body) {
  auto job = std::make_shared<Job>(std::move(body));
  std::unique_lock lock(shared_->mutex);
  shared_->jobs.push_back(job);
  shared_->wake.notify_all();
  // The bound counts from queueing, so time spent behind earlier jobs uses it up. A job overdue
  // before it starts stays queued and later runs with its cancellable already cancelled.
  if (shared_->finished.wait_for(lock, bound_, [&job] { return job->done; })) return true;
  g_cancellable_cancel(job->cancellable.get());
  return false;
}

void BoundedWorker::repeat_while_idle(std::chrono::milliseconds interval,
                                      std::function<bool()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->idle_interval = interval;
    shared_->idle_task = std::move(task);
  }
  shared_->wake.notify_all();
}

std::string BoundedWorker::overdue_text() const {
  auto ms = bound_.count();
  // Whole seconds read as seconds: 5000 gives "5 s", while 1500 gives "1500 ms".
  if (ms % 1000 == 0) return "no answer within " + std::to_string(ms / 1000) + " s";
  return "no answer within " + std::to_string(ms) + " ms";
}

}  // namespace tessary
