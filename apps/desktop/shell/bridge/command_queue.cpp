/*
 * Passes calls from the submitting thread to a single worker through a deque guarded by mutex_,
 * and sends answers out through deliver_. The worker takes the oldest job and runs its command
 * outside the lock, so submit never waits for a command. Shutdown closes the queue first, then
 * answers what was waiting, and joins last.
 */
#include "bridge/command_queue.h"

#include <utility>

namespace tessary {

CommandQueue::CommandQueue(const CommandRegistry& registry, Deliver deliver)
    : registry_(registry), deliver_(std::move(deliver)), worker_([this] { work(); }) {}

CommandQueue::~CommandQueue() { shutdown(); }

void CommandQueue::submit(BridgeCall call, Reply reply) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      jobs_.push_back({std::move(call), std::move(reply)});
      wake_.notify_one();
      return;
    }
  }
  answer(std::move(reply), Failure{kShuttingDownText});
}

void CommandQueue::shutdown(const std::function<void()>& interrupt) {
  std::deque<Job> abandoned;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned.swap(jobs_);
    wake_.notify_one();
  }
  // Answered after the lock is released, so a reply that calls submit again cannot deadlock.
  for (Job& job : abandoned) answer(std::move(job.reply), Failure{kShuttingDownText});
  if (interrupt) interrupt();
  if (worker_.joinable()) worker_.join();
}

void CommandQueue::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      // Woken with no job left means closed_ is set, so the thread ends.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    answer(std::move(job.reply), registry_.dispatch(job.call));
  }
}

void CommandQueue::answer(Reply reply, Result<Json> result) {
  deliver_([reply = std::move(reply), result = std::move(result)]() mutable {
    reply(std::move(result));
  });
}

}  // namespace tessary
