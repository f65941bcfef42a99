#include "relay/membership_audit.hpp"

#include <map>

#include "log.hpp"
#include "relay/admission.hpp"

namespace tessary::relay {
namespace {

// How often the bus's state is looked at, to audit as soon as it is back.
constexpr std::chrono::seconds kBusPoll{1};

}  // namespace

MembershipAudit::MembershipAudit(RoomRegistry& rooms, store::RoomStore& store, const Bus& bus,
                                 std::chrono::milliseconds every)
    : rooms_(rooms), store_(store), bus_(bus), every_(every), thread_([this] { run(); }) {}

MembershipAudit::~MembershipAudit() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

void MembershipAudit::run() {
  auto next = std::chrono::steady_clock::now() + every_;
  bool bus_was_up = bus_.healthy();
  std::unique_lock lock(mu_);
  while (!stop_cv_.wait_for(lock, kBusPoll, [this] { return stopping_; })) {
    const bool bus_up = bus_.healthy();
    const bool back = bus_up && !bus_was_up;
    bus_was_up = bus_up;
    if (!back && std::chrono::steady_clock::now() < next) continue;
    next = std::chrono::steady_clock::now() + every_;
    lock.unlock();
    run_once();
    lock.lock();
  }
}

void MembershipAudit::run_once() {
  // Grouped by room: one look at the store per room, whatever its sockets.
  std::map<std::string, std::vector<RoomRegistry::Seat>> by_room;
  for (auto& seat : rooms_.seats()) by_room[seat.room].push_back(std::move(seat));
  for (const auto& [room, seats] : by_room) {
    try {
      const auto record = store_.find(room);
      const auto members =
          is_direct_room(room) ? std::vector<store::RoomMember>{} : store_.members(room);
      for (const auto& seat : seats) {
        if (may_stay(room, record, members, seat.account, seat.agent)) continue;
        if (auto member = seat.member.lock()) member->evict();
      }
    } catch (const store::DbError& e) {
      // The next pass tries again; the sockets stay meanwhile, as they were admitted.
      log::warn(std::string("membership audit skipped a room: ") + e.what());
    }
  }
}

}  // namespace tessary::relay
