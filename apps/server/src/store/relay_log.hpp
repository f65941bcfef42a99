#pragma once
// The retained, numbered traffic of every room, kept for replay after `since`.
// Frames are written by a thread of their own, in batches, so the relay never
// waits for the disk; readers first wait until what was handed over is written.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"

namespace tessary::store {

struct RetainedFrame {
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  std::int64_t conn_id = 0;
  std::string device_id;
  std::string text;
};

struct Retention {
  std::int64_t frames_per_room = 0;
  std::int64_t bytes_per_room = 0;
};

class RelayLog {
 public:
  RelayLog(const std::string& path, Retention retention);
  ~RelayLog();
  RelayLog(const RelayLog&) = delete;
  RelayLog& operator=(const RelayLog&) = delete;

  // Hands a frame to the writer; returns at once.
  void append(std::string room, std::int64_t seq, std::int64_t ts, std::int64_t conn_id,
              std::string device_id, std::string text);
  std::int64_t last_seq(const std::string& room);
  // Retained frames of the room numbered above `after`, oldest first.
  std::vector<RetainedFrame> after(const std::string& room, std::int64_t after);
  // Waits until every frame handed over so far is committed.
  void flush();

 private:
  struct Pending {
    std::string room;
    RetainedFrame frame;
  };
  void run();
  void write_batch(std::vector<Pending>& batch);
  void add_frame_sizes();
  void prune(const std::string& room);

  Database db_;
  Retention retention_;
  std::mutex db_mu_;  // the connection: writer and readers take turns

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable written_cv_;
  std::deque<Pending> queue_;
  std::uint64_t handed_over_ = 0;
  std::uint64_t written_ = 0;
  int flushing_ = 0;  // readers waiting for what was handed over to be written
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tessary::store
