#pragma once
// The retained, numbered traffic of every room, kept for replay after `since`.
// Frames are written by a thread of their own, in batches, and each frame's
// `committed` callback runs only once its batch is committed: the relay passes a
// frame on from there, so whatever anyone received survives a crash of the
// process. Replays are read by another thread on a connection of their own, so a
// large one holds up neither the writer nor any event loop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/database.hpp"

namespace tessary::store {

struct RetainedFrame {
  std::int64_t seq = 0;
  std::int64_t ts = 0;                  // ms since the epoch when the relay took it
  std::optional<std::int64_t> conn_id;  // none for the relay's notices and frames from before
  std::string device_id;                // the sender as recipients know it (relay/envelope.hpp)
  std::string text;
};

// What a newcomer is given of a room's past.
struct Backlog {
  std::optional<std::int64_t> oldest;  // the oldest number the room still retains
  std::vector<RetainedFrame> frames;
};

struct Retention {
  std::int64_t frames_per_room = 0;
  std::int64_t bytes_per_room = 0;
  std::int64_t total_bytes = 0;  // across all rooms; the oldest frames go first
};

class RelayLog {
 public:
  using Committed = std::function<void()>;
  using Replayed = std::function<void(Backlog)>;

  RelayLog(const std::string& path, Retention retention);
  ~RelayLog();
  RelayLog(const RelayLog&) = delete;
  RelayLog& operator=(const RelayLog&) = delete;

  // The last number of every room that has one, as committed.
  std::vector<std::pair<std::string, std::int64_t>> last_seqs();
  // The highest conn id any retained frame was ever written with: a new process
  // hands out ids above it, so a replayed frame never seems to come from a
  // connection of today.
  std::int64_t last_conn_id();

  // Hands a frame to the writer and returns at once. `committed` runs on the
  // writer's thread once the frame is in the log, in the order of handing over;
  // also when writing failed (logged): the frame is then passed on all the same.
  void append(std::string room, RetainedFrame frame, Committed committed = {});
  // Whether more is waiting to be written than the log keeps in memory: cheap,
  // for every frame.
  bool backlogged() const { return over_high_.load(std::memory_order_relaxed); }
  // When still backlogged, keeps `resume` to run (on the writer's thread) once
  // there is room again, and returns true.
  bool wait_for_room(std::function<void()> resume);
  // Writes what was handed over, running its callbacks, and stops the threads.
  // Before the event loops go: the callbacks hand frames to them.
  void stop();

  // The retained frames of the room numbered above `after` and at most `upto`,
  // oldest first, and the oldest number retained, read together once everything
  // handed over before this call is written; `done` runs on the replay thread.
  void replay(std::string room, std::int64_t after, std::int64_t upto, Replayed done);
  // The same, waited for.
  std::vector<RetainedFrame> after(const std::string& room, std::int64_t after);
  std::int64_t last_seq(const std::string& room);
  // Waits until every frame handed over so far is committed.
  void flush();

 private:
  struct Pending {
    std::string room;
    RetainedFrame frame;
    Committed committed;
  };
  struct ReadRequest {
    std::uint64_t written_target = 0;  // what must be written before the read
    std::function<void(Database&)> read;
  };
  void run_writer();
  void run_reads();
  // Runs `read` on the replay thread once everything handed over so far is written.
  void read_later(std::function<void(Database&)> read);
  template <typename T>
  T read_now(std::function<T(Database&)> read);
  void wait_written(std::unique_lock<std::mutex>& lock, std::uint64_t target);
  void write_batch(std::vector<Pending>& batch);
  void add_frame_sizes();
  void allow_frames_without_conn();
  void prune(const std::string& room);
  void keep_total_budget();
  void free_pages();

  Database db_;      // the writer's
  Database reader_;  // the replay thread's
  Retention retention_;
  std::int64_t total_bytes_ = 0;      // of every retained frame; the writer's
  std::int64_t pruned_bytes_ = 0;     // since free pages were last given back; the writer's
  std::int64_t written_conn_id_ = 0;  // the highest conn id written; the writer's
  std::int64_t page_bytes_ = 4096;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable written_cv_;
  std::deque<Pending> queue_;
  std::size_t queued_bytes_ = 0;
  std::atomic<bool> over_high_{false};
  std::vector<std::function<void()>> waiting_for_room_;
  std::uint64_t handed_over_ = 0;
  std::uint64_t written_ = 0;
  int flushing_ = 0;  // readers waiting for what was handed over to be written
  std::deque<ReadRequest> reads_;
  std::condition_variable read_cv_;
  bool stopping_ = false;
  std::thread writer_;
  std::thread replayer_;
};

}  // namespace tessary::store
