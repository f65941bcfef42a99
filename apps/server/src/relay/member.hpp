#pragma once
// A connection that takes part in rooms: a person's relay socket or an agent host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ws_frame.hpp"

namespace tessary::relay {

class Member {
 public:
  virtual ~Member() = default;
  // Queues one encoded frame; callable from any thread.
  virtual void deliver(net::ws::OutFramePtr frame) = 0;
  // Its account was removed from the room: a person's socket ends; callable from any thread.
  virtual void evict() {}
  // Something it sent was not acknowledged by the bus and may be lost: a person's socket ends
  // so that its client sends again, here or on another node; callable from any thread.
  virtual void unsent() {}
  // Frames delivered from now on wait, until release() sends `first` ahead of
  // them: a replay read from the log comes before the live traffic.
  virtual void hold() = 0;
  virtual void release(std::vector<net::ws::OutFramePtr> first) = 0;
};

struct MemberInfo {
  std::int64_t conn_id = 0;
  std::string device_id;
  bool proven = false;     // an account id whose session the relay verified
  bool agent = false;      // an agent host (receives wrapped frames)
  std::int64_t owner = 0;  // the agent host connection, for its adapters
  std::weak_ptr<Member> member;
  std::string account{};  // an agent host's: the account its token belongs to, if any
  bool envelope = false;  // a person's socket that takes its traffic wrapped (relay/envelope.hpp)
};

}  // namespace tessary::relay
