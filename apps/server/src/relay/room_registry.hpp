#pragma once
// The rooms, who is in them, and the numbered, retained traffic between them.
// One lock guards the whole table and nothing under it touches the disk. In
// process, a frame is numbered under the lock, handed to the log, and passed on
// from the log's writer once it is committed: whoever receives a frame can replay
// it after a crash, and a number once seen is never handed out again. On a bus
// (relay/bus.hpp) the bus numbers and retains it instead and hands it back to
// every node with members in the room; each passes it on from there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/adapter.hpp"
#include "relay/bus.hpp"
#include "relay/member.hpp"
#include "store/relay_log.hpp"

namespace tessary::relay {

class RoomRegistry final : public BusEvents {
 public:
  // Reads every room's last number from the log; conn ids continue above every
  // retained frame's.
  explicit RoomRegistry(store::RelayLog& log);
  // Takes the bus's events from here on.
  explicit RoomRegistry(Bus& bus);

  std::int64_t next_conn_id();

  // Adds the member, tells it about everyone present and tells the others it
  // joined. With `since`, the retained frames after it (those its own device
  // sent excepted, unless it takes envelopes) are read from the log off the lock
  // and reach the newcomer ahead of any live frame; an envelope connection is
  // greeted with a relay-hello ahead of everything.
  // On a bus, false while the bus is away or will not give the room: the member
  // could not be told the room's number nor be sure to miss nothing, so it is not
  // added, and should try again (another node, or later).
  bool join(const std::string& room, const MemberInfo& info, std::optional<std::int64_t> since);
  void leave(const std::string& room, std::int64_t conn_id);
  // Ends the connections of an account that no longer belongs to the room.
  void evict(const std::string& room, const std::string& account);

  // Numbers and retains a frame, then passes it to every other member of the room.
  void publish(const std::string& room, std::int64_t sender_conn, std::string text);
  // A notice of the relay itself, to every member.
  void notice(const std::string& room, const std::string& text);
  // Whether the log has more waiting than it keeps in memory; then the caller
  // stops reading from its sender until `resume` runs.
  bool backlogged() const { return bus_ ? bus_->backlogged() : log_->backlogged(); }
  bool wait_for_room(std::function<void()> resume) {
    return bus_ ? bus_->wait_for_room(std::move(resume)) : log_->wait_for_room(std::move(resume));
  }

  void set_adapters(std::int64_t owner, std::vector<Adapter> adapters);
  void clear_adapters(std::int64_t owner);
  std::vector<Adapter> adapters(const std::string& room);
  bool offers(const std::string& room, const std::string& adapter_id);
  // The room's last committed number.
  std::int64_t last_seq(const std::string& room);

  void on_frame(const std::string& room, BusFrame frame) override;
  void on_presence(const std::string& room, Presence news) override;
  void on_evict(const std::string& room, const std::string& account) override;
  void on_unsent(const std::string& room, std::int64_t conn_id) override;
  void on_tick() override;

 private:
  struct Remote {
    std::string node;
    RemoteMember member;
  };
  struct Room {
    std::vector<MemberInfo> members;  // in order of arrival
    // On a bus: those on other nodes, and when each node last spoke of the room.
    std::vector<Remote> remote;
    std::map<std::string, std::int64_t> heard;
    bool watched = false;
  };
  struct Counter {
    std::int64_t assigned = 0;               // under the lock
    std::atomic<std::int64_t> committed{0};  // set by the log's writer
  };
  struct Recipient {
    std::shared_ptr<Member> member;
    bool agent;
    bool envelope;
  };

  std::shared_ptr<Counter> counter_locked(const std::string& name);
  // Tells `to` (outside the lock) that `who` joined or left.
  static void announce(const std::string& room, const char* event, const MemberInfo& who,
                       const std::vector<Recipient>& to);
  void fan_out(const std::string& room, std::string text, std::int64_t sender_conn);
  // Passes a numbered frame to `recipients`, each form encoded once.
  static void deliver(const std::string& room, std::int64_t seq, std::int64_t ts,
                      const MemberInfo* sender, std::optional<std::int64_t> conn_id,
                      const std::string& from, const net::ws::OutFramePtr& for_clients,
                      const std::vector<Recipient>& recipients);
  std::vector<Adapter> adapters_locked(const std::string& room);
  // On a bus, with watch_mu_ held: starts reading the room unless this node does
  // already. nullopt when it cannot; else whether it just started.
  std::optional<bool> take_up(const std::string& name);
  std::vector<RemoteMember> roster_locked(const Room& room);
  static std::vector<Recipient> recipients_of(const Room& room);
  void evict_here(const std::string& room, const std::string& account);

  store::RelayLog* log_ = nullptr;
  Bus* bus_ = nullptr;
  std::mutex mu_;
  // Held (before mu_) while a room is taken up on the bus or given up, so the two
  // never cross; frames go on under mu_ meanwhile.
  std::mutex watch_mu_;
  std::map<std::string, Room> rooms_;
  // Every room that ever had a frame, members or not: numbers outlive members.
  std::map<std::string, std::shared_ptr<Counter>> counters_;
  std::map<std::int64_t, std::vector<Adapter>> adapters_;
  std::int64_t next_conn_id_ = 1;
};

}  // namespace tessary::relay
