#pragma once
// The bus of a single node: it numbers each room's frames itself and keeps them in
// the relay log, and hands a frame back through on_frame once its batch is
// committed, so whoever receives a frame can replay it after a crash and a number
// once seen is never handed out again. With no other node there is no presence or
// eviction to pass on.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "relay/bus.hpp"
#include "store/relay_log.hpp"

namespace tessary::relay {

class LocalBus final : public Bus {
 public:
  // Reads every room's last number from the log; conn ids continue above every
  // retained frame's.
  explicit LocalBus(store::RelayLog& log);

  void start(BusEvents& events) override { events_ = &events; }
  void stop() override {}
  const std::string& node() const override { return node_; }
  std::int64_t next_conn_id() override { return next_conn_id_.fetch_add(1); }
  std::int64_t watch(const std::string& room) override { return last_seq(room); }
  void unwatch(const std::string&) override {}
  void publish(const std::string& room, BusFrame frame) override;
  void replay(std::string room, std::int64_t after, std::int64_t upto, Replayed done) override {
    log_.replay(std::move(room), after, upto, std::move(done));
  }
  std::int64_t last_seq(const std::string& room) override;
  void presence(const std::string&, const Presence&) override {}
  void evict(const std::string&, const std::string&) override {}
  bool backlogged() const override { return log_.backlogged(); }
  bool wait_for_room(std::function<void()> resume) override {
    return log_.wait_for_room(std::move(resume));
  }
  bool healthy() const override { return true; }

 private:
  struct Counter {
    std::int64_t assigned = 0;               // under mu_
    std::atomic<std::int64_t> committed{0};  // set by the log's writer
  };

  store::RelayLog& log_;
  BusEvents* events_ = nullptr;
  const std::string node_ = "local";
  std::atomic<std::int64_t> next_conn_id_;
  // Held while a frame is numbered and handed to the log, so the log holds each
  // room's frames in number order. The log's own lock nests inside; nothing else does.
  std::mutex mu_;
  // Every room that ever had a frame: numbers outlive members.
  std::map<std::string, std::shared_ptr<Counter>> counters_;
};

}  // namespace tessary::relay
