#pragma once
// The rooms and who is in them. Every frame takes one path: publish hands it to the
// bus, which numbers and retains it and gives it back through on_frame, and
// on_frame passes it to the room's members here. One node or many, the code is the
// same; only the bus differs (relay/bus.hpp).
//
// One lock guards the table. Nothing is called under it: not the bus, not a
// member. What must be done is collected under the lock and done after it.
#include <condition_variable>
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

namespace tessary::relay {

class RoomRegistry final : public BusEvents {
 public:
  // Takes the bus's events from here on.
  explicit RoomRegistry(Bus& bus);

  std::int64_t next_conn_id() { return bus_.next_conn_id(); }

  // Adds the member, tells it about everyone present and tells the others it
  // joined. With `since`, the retained frames after it (those its own device
  // sent excepted, unless it takes envelopes) are read off the lock and reach the
  // newcomer ahead of any live frame; an envelope connection is greeted with a
  // relay-hello ahead of everything.
  // False while the bus is away or will not give the room: the member could not
  // be told the room's number nor be sure to miss nothing, so it is not added, and
  // should try again (another node, or later).
  bool join(const std::string& room, const MemberInfo& info, std::optional<std::int64_t> since);
  void leave(const std::string& room, std::int64_t conn_id);
  // Ends the connections of an account that no longer belongs to the room.
  void evict(const std::string& room, const std::string& account);
  // The node is stopping: the other nodes hear that its members left, at once.
  void depart();

  // Hands a member's frame to the bus; it reaches the others through on_frame.
  void publish(const std::string& room, std::int64_t sender_conn, std::string text);
  // A notice of the relay itself, to every member.
  void notice(const std::string& room, const std::string& text);
  // Whether the bus has more waiting than it keeps in memory; then the caller
  // stops reading from its sender until `resume` runs.
  bool backlogged() const { return bus_.backlogged(); }
  bool wait_for_room(std::function<void()> resume) { return bus_.wait_for_room(std::move(resume)); }

  void set_adapters(std::int64_t owner, std::vector<Adapter> adapters);
  void clear_adapters(std::int64_t owner);
  std::vector<Adapter> adapters(const std::string& room);
  bool offers(const std::string& room, const std::string& adapter_id);
  // The room's last committed number.
  std::int64_t last_seq(const std::string& room);

  // A socket of this node that entered a room as an account.
  struct Seat {
    std::string room;
    std::string account;
    bool agent = false;
    std::weak_ptr<Member> member;
  };
  // Every such socket: proven people, and agent hosts on an account's token.
  std::vector<Seat> seats();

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
  // Whether this node reads the room from the bus. Taking it up and giving it up
  // are bus calls made off the lock; meanwhile joins wait for the outcome.
  enum class Watch { none, taking_up, watched, giving_up };
  struct Room {
    std::vector<MemberInfo> members;  // in order of arrival
    // On a bus: those on other nodes, and when each node last spoke of the room.
    std::vector<Remote> remote;
    std::map<std::string, std::int64_t> heard;
    Watch watch = Watch::none;
    std::int64_t last = 0;  // the last number passed on, or covered by a newcomer's replay
  };
  struct Recipient {
    std::shared_ptr<Member> member;
    bool agent;
    bool envelope;
  };

  // Tells `to` (outside the lock) that `who` joined or left.
  static void announce(const std::string& room, const char* event, const MemberInfo& who,
                       const std::vector<Recipient>& to);
  // Passes a numbered frame to `recipients`, each form encoded once.
  static void deliver(const std::string& room, const BusFrame& frame,
                      const net::ws::OutFramePtr& for_clients,
                      const std::vector<Recipient>& recipients);
  // With the lock held (and given up while waiting): the room, read from the bus.
  // Null when the bus cannot give it; `took_up` tells whether this call started reading it.
  Room* watched_locked(std::unique_lock<std::mutex>& lock, const std::string& name, bool& took_up);
  std::vector<Adapter> adapters_locked(const std::string& room);
  std::vector<RemoteMember> roster_locked(const Room& room);
  static std::vector<Recipient> recipients_of(const Room& room);
  void evict_here(const std::string& room, const std::string& account);

  Bus& bus_;
  std::mutex mu_;
  std::condition_variable watch_changed_;  // a room's Watch left taking_up or giving_up
  std::map<std::string, Room> rooms_;
  std::map<std::int64_t, std::vector<Adapter>> adapters_;
};

}  // namespace tessary::relay
