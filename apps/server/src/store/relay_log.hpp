#pragma once
// The retained, numbered traffic of every room, kept for replay after `since`.
#include <cstdint>
#include <mutex>
#include <string>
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

  void append(const std::string& room, std::int64_t seq, std::int64_t ts, std::int64_t conn_id,
              const std::string& device_id, const std::string& text);
  std::int64_t last_seq(const std::string& room);
  // Retained frames of the room numbered above `after`, oldest first.
  std::vector<RetainedFrame> after(const std::string& room, std::int64_t after);

 private:
  void prune_locked(const std::string& room);

  Database db_;
  Retention retention_;
  std::mutex mu_;
};

}  // namespace tessary::store
