#pragma once
// Looks again, against the store, at whether every socket on this node may still
// be in its room. A removal normally ends the sockets at once, on every node, over
// the bus; one made while the bus was away, or whose news a restart swallowed, is
// enforced from the store here: every 30 s, and as soon as the bus is back.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "relay/bus.hpp"
#include "relay/room_registry.hpp"
#include "store/room_store.hpp"

namespace tessary::relay {

class MembershipAudit {
 public:
  MembershipAudit(RoomRegistry& rooms, store::RoomStore& store, const Bus& bus,
                  std::chrono::milliseconds every);
  ~MembershipAudit();
  MembershipAudit(const MembershipAudit&) = delete;
  MembershipAudit& operator=(const MembershipAudit&) = delete;

  // One pass: ends the sockets whose account no longer belongs to their room.
  void run_once();

 private:
  void run();

  RoomRegistry& rooms_;
  store::RoomStore& store_;
  const Bus& bus_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessary::relay
