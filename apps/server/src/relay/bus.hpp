#pragma once
// What carries a room's frames: it numbers and retains every frame and hands it
// back to the registry of each node with members in its room. A single node has
// the local bus (relay/local_bus.hpp, on the relay log); several share one on NATS
// (bus/nats_bus.hpp), which also carries presence between the nodes and removes
// evicted accounts on all of them. The registry is the same code either way;
// docs/server.md has the design and the lock order.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/adapter.hpp"
#include "store/relay_log.hpp"

namespace tessary::relay {

// The bus cannot be reached, or refused a request.
class BusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A room frame as it travels: the same on every node.
struct BusFrame {
  std::int64_t seq = 0;                 // set by the bus
  std::int64_t ts = 0;                  // ms since the epoch when the sending node took it
  std::optional<std::int64_t> conn_id;  // none for the relay's notices
  std::string device_id;                // the sender's own, without the agent prefix
  bool agent = false;
  bool proven = false;
  std::string text;
};

// A member of a room on another node, as that node reports it.
struct RemoteMember {
  std::int64_t conn_id = 0;
  std::string device_id;
  bool proven = false;
  bool agent = false;
  std::vector<Adapter> adapters;  // an agent host's offers
};

// What one node tells the others about its members of a room: one arrived or
// left, all of them (a roster, also the heartbeat), or a request for everyone's
// roster from a node that just took the room up.
struct Presence {
  enum class Kind { joined, left, roster, call };
  std::string node;
  Kind kind = Kind::roster;
  std::vector<RemoteMember> members;
};

// What the bus hands back to the registry; called on the bus's own threads, never
// with a lock of the bus held.
class BusEvents {
 public:
  virtual ~BusEvents() = default;
  // The frames of each watched room arrive once each, in number order.
  virtual void on_frame(const std::string& room, BusFrame frame) = 0;
  virtual void on_presence(const std::string& room, Presence news) = 0;
  virtual void on_evict(const std::string& room, const std::string& account) = 0;
  // A frame this node published was not acknowledged: it may never reach anyone.
  virtual void on_unsent(const std::string& room, std::int64_t conn_id) = 0;
  // Every few seconds: rosters go out, silent nodes' members are given up.
  virtual void on_tick() = 0;
};

class Bus {
 public:
  using Replayed = std::function<void(store::Backlog)>;

  virtual ~Bus() = default;
  // Events flow from here on until stop().
  virtual void start(BusEvents& events) = 0;
  virtual void stop() = 0;
  // This node's name among the others; unique per process.
  virtual const std::string& node() const = 0;
  virtual std::int64_t next_conn_id() = 0;
  // Starts handing the room's frames (and other nodes' presence) to the events:
  // every frame numbered above the returned number, the room's last when called.
  // Throws BusError.
  virtual std::int64_t watch(const std::string& room) = 0;
  virtual void unwatch(const std::string& room) = 0;
  // Numbers and retains the frame; it comes back through on_frame once retained.
  virtual void publish(const std::string& room, BusFrame frame) = 0;
  // As RelayLog::replay: frames above `after` up to `upto` and the oldest retained.
  virtual void replay(std::string room, std::int64_t after, std::int64_t upto, Replayed done) = 0;
  virtual std::int64_t last_seq(const std::string& room) = 0;
  virtual void presence(const std::string& room, const Presence& news) = 0;
  virtual void evict(const std::string& room, const std::string& account) = 0;
  // Flow control for senders, as RelayLog's.
  virtual bool backlogged() const = 0;
  virtual bool wait_for_room(std::function<void()> resume) = 0;
  // Connected; false while the node serves without it.
  virtual bool healthy() const = 0;
};

}  // namespace tessary::relay
