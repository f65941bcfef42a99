#pragma once
// The bus on NATS JetStream: one stream holds every room's frames under a subject
// of its own, and the stream's sequence numbers them. A node reads a room through
// an ordered consumer of its subject while it has members there; presence goes
// over plain subjects, evictions through the stream. docs/server.md has the design.
#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/bus.hpp"

namespace tessary::bus {

struct NatsLimits {
  std::int64_t frames_per_room = 0;
  std::int64_t total_bytes = 0;
  std::size_t max_frame_bytes = 0;  // the largest frame a socket may send
};

// The subject token of a room: its bytes in hex, so no id reaches into the subject syntax.
std::string room_token(const std::string& room);
// A frame's body on the bus and back; nullopt for a body this node did not write.
std::string encode_frame(const relay::BusFrame& frame);
std::optional<relay::BusFrame> decode_frame(std::string_view body);

class NatsBus final : public relay::Bus {
 public:
  // Connects and sets the streams up; throws BusError naming the (masked) URL.
  NatsBus(const std::string& url, NatsLimits limits);
  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  void start(relay::BusEvents& events) override;
  void stop() override;
  const std::string& node() const override { return node_; }
  std::int64_t next_conn_id() override;
  std::int64_t watch(const std::string& room) override;
  void unwatch(const std::string& room) override;
  void publish(const std::string& room, relay::BusFrame frame) override;
  void replay(std::string room, std::int64_t after, std::int64_t upto, Replayed done) override;
  std::int64_t last_seq(const std::string& room) override;
  void presence(const std::string& room, const relay::Presence& news) override;
  void evict(const std::string& room, const std::string& account) override;
  bool backlogged() const override { return backlogged_.load(std::memory_order_relaxed); }
  bool wait_for_room(std::function<void()> resume) override;
  bool healthy() const override { return connected_.load(); }

 private:
  struct SubDeleter {
    void operator()(natsSubscription* s) const { natsSubscription_Destroy(s); }
  };
  using Sub = std::unique_ptr<natsSubscription, SubDeleter>;
  // A room this node reads. Its frames are handed on in order by one thread at a
  // time (the drainer), never with `mu` held: the registry they go to has locks of
  // its own, taken by threads that call into this bus.
  struct Watch {
    std::string room;
    Sub frames;
    Sub presence;
    std::mutex mu;
    std::int64_t last = -1;        // the last number handed on; -1 until the room's last is read
    std::deque<natsMsg*> arrived;  // not yet handed on
    bool draining = false;         // a thread is handing frames on
    bool gone = false;             // unwatched: whatever arrives is dropped
  };

  static void on_room_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void on_presence_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void on_evict_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void on_ack(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure);
  static void on_disconnected(natsConnection*, void* closure);
  static void on_reconnected(natsConnection*, void* closure);

  void set_up_streams();
  void claim_conn_block();
  void run_ticks();
  void run_replays();
  void replay_now(const std::string& room, std::int64_t after, std::int64_t upto,
                  const Replayed& done);
  // The retained frames of the room numbered above `after` up to `upto`, read from the stream.
  std::vector<relay::BusFrame> read_range(const std::string& room, std::int64_t after,
                                          std::int64_t upto);
  // Stops reading the room and drops what arrived of it.
  static void retire(Watch& w);
  // Queues a message of the watched room, and hands the queue on unless another thread does.
  void arrive(Watch& w, natsMsg* msg);
  // Hands on what arrived, in order, until nothing is left; called by the one drainer.
  void drain(Watch& w);
  // Hands one frame on, first any before it that did not come; returns the new last number.
  std::int64_t hand_on(Watch& w, std::int64_t last, natsMsg* msg);
  void acked();
  bool stopping();
  void state_changed(bool connected);

  std::string url_;  // masked
  std::string node_;
  NatsLimits limits_;
  natsOptions* options_ = nullptr;
  natsConnection* conn_ = nullptr;
  jsCtx* js_ = nullptr;
  jsCtx* evict_js_ = nullptr;  // the evictions' subscription's, with a short wait
  relay::BusEvents* events_ = nullptr;
  std::atomic<bool> connected_{false};

  std::mutex conn_id_mu_;
  std::int64_t next_conn_id_ = 0;
  std::int64_t block_end_ = 0;

  std::mutex watch_mu_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  Sub evictions_;

  std::mutex pending_mu_;
  std::int64_t pending_ = 0;  // published, not yet acknowledged
  std::atomic<bool> backlogged_{false};
  std::vector<std::function<void()>> waiting_for_room_;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> replays_;
  bool stopping_ = false;
  std::thread ticker_;
  std::thread replayer_;
};

}  // namespace tessary::bus
