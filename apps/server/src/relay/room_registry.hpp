#pragma once
// The rooms, who is in them, and the numbered, retained traffic between them.
// One lock guards the whole table; frames are serialised once per event and
// handed to members outside the lock (joins excepted: see join()).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/adapter.hpp"
#include "relay/member.hpp"
#include "store/relay_log.hpp"

namespace tessary::relay {

class RoomRegistry {
 public:
  explicit RoomRegistry(store::RelayLog& log) : log_(log) {}

  std::int64_t next_conn_id();

  // Adds the member, tells it about everyone present and replays the retained
  // frames after `since` (those its own device sent excepted), then tells the
  // others it joined. Everything for the newcomer is queued under the lock, so
  // no live frame can overtake the replay.
  void join(const std::string& room, const MemberInfo& info, std::optional<std::int64_t> since);
  void leave(const std::string& room, std::int64_t conn_id);
  // Ends the connections of an account that no longer belongs to the room.
  void evict(const std::string& room, const std::string& account);

  // Numbers, retains and passes a frame to every other member of the room.
  void publish(const std::string& room, std::int64_t sender_conn, const std::string& text);
  // A notice of the relay itself, to every member.
  void notice(const std::string& room, const std::string& text);

  void set_adapters(std::int64_t owner, std::vector<Adapter> adapters);
  void clear_adapters(std::int64_t owner);
  std::vector<Adapter> adapters(const std::string& room);
  bool offers(const std::string& room, const std::string& adapter_id);
  std::int64_t last_seq(const std::string& room);

 private:
  struct Room {
    std::int64_t seq = 0;
    std::vector<MemberInfo> members;  // in order of arrival
  };
  struct Recipient {
    std::shared_ptr<Member> member;
    bool agent;
  };

  Room& room_locked(const std::string& name);
  // Tells `to` (outside the lock) that `who` joined or left.
  static void announce(const std::string& room, const char* event, const MemberInfo& who,
                       const std::vector<Recipient>& to);
  void fan_out(const std::string& room, const std::string& text, std::int64_t sender_conn);
  std::vector<Adapter> adapters_locked(const std::string& room);

  store::RelayLog& log_;
  std::mutex mu_;
  std::map<std::string, Room> rooms_;
  std::map<std::int64_t, std::vector<Adapter>> adapters_;
  std::int64_t next_conn_id_ = 1;
};

}  // namespace tessary::relay
