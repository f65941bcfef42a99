// The registry over each bus it runs on: the local one on a relay log, and NATS
// JetStream (skipped when no nats-server is installed). Both must deliver the same.
#include "relay/room_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bus/nats_bus.hpp"
#include "nats_server.hpp"
#include "relay/local_bus.hpp"
#include "store/relay_log.hpp"

using namespace tessary;

namespace {

// A socket that keeps what it is sent, holding back live frames while its replay is read.
class Recorder : public relay::Member {
 public:
  void deliver(net::ws::OutFramePtr frame) override {
    std::lock_guard lock(mu_);
    (held_ ? waiting_ : got_).push_back(frame->payload);
  }
  void hold() override {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release(std::vector<net::ws::OutFramePtr> first) override {
    std::lock_guard lock(mu_);
    for (const auto& f : first) got_.push_back(f->payload);
    got_.insert(got_.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    held_ = false;
  }
  // What it was sent, presence left out.
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : got_) {
      if (f.find("\"presence\"") == std::string::npos) out.push_back(f);
    }
    return out;
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::vector<std::string> got_, waiting_;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

class Registry : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "nats") {
      nats_ = std::make_unique<test_support::NatsServer>();
      if (!nats_->running()) GTEST_SKIP() << "no nats-server";
      bus_ = std::make_unique<bus::NatsBus>(nats_->url(), bus::NatsLimits{10000, 1 << 26, 4096});
    } else {
      dir_ = std::filesystem::temp_directory_path() /
             ("tessary-registry-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      log_ = std::make_unique<store::RelayLog>((dir_ / "relay.db").string(),
                                               store::Retention{10000, 1 << 26, 1 << 26});
      bus_ = std::make_unique<relay::LocalBus>(*log_);
    }
    rooms_ = std::make_unique<relay::RoomRegistry>(*bus_);
    bus_->start(*rooms_);
  }
  void TearDown() override {
    // As in the server: whatever calls into the registry stops before it goes.
    if (log_) log_->stop();
    if (bus_) bus_->stop();
    rooms_.reset();
    bus_.reset();
    log_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  struct Joined {
    std::shared_ptr<Recorder> socket;
    std::int64_t conn_id;
  };
  Joined join(const std::string& room, const std::string& device,
              std::optional<std::int64_t> since = std::nullopt, bool agent = false,
              bool envelope = false) {
    auto socket = std::make_shared<Recorder>();
    relay::MemberInfo info;
    info.conn_id = rooms_->next_conn_id();
    info.device_id = device;
    info.agent = agent;
    info.envelope = envelope;
    info.member = socket;
    EXPECT_TRUE(rooms_->join(room, info, since));
    return {socket, info.conn_id};
  }

  std::unique_ptr<test_support::NatsServer> nats_;
  std::filesystem::path dir_;
  std::unique_ptr<store::RelayLog> log_;
  std::unique_ptr<relay::Bus> bus_;
  std::unique_ptr<relay::RoomRegistry> rooms_;
};

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_P(Registry, EveryOtherMemberGetsEachFrameOnceAndInOrder) {
  auto sender = join("team", "ann");
  auto b = join("team", "bob");
  auto c = join("team", "cy");
  for (const auto& text : numbered("m", 1, 50)) rooms_->publish("team", sender.conn_id, text);
  const auto want = numbered("m", 1, 50);
  EXPECT_TRUE(eventually([&] { return b.socket->frames().size() >= want.size(); }));
  EXPECT_TRUE(eventually([&] { return c.socket->frames().size() >= want.size(); }));
  EXPECT_EQ(b.socket->frames(), want);
  EXPECT_EQ(c.socket->frames(), want);
  EXPECT_TRUE(sender.socket->frames().empty());
  EXPECT_TRUE(eventually([&] { return rooms_->last_seq("team") > 0; }));
}

TEST_P(Registry, EnvelopesNameEachSenderByOneRule) {
  auto watcher = join("team", "usr_watch", 0, false, true);
  auto agent = join("team", "host-1", std::nullopt, true);
  auto person = join("team", "bob");
  rooms_->publish("team", agent.conn_id, "from the agent");
  rooms_->publish("team", person.conn_id, "from bob");
  rooms_->notice("team", "from the relay");
  ASSERT_TRUE(eventually([&] { return watcher.socket->frames().size() >= 4; }));
  std::vector<std::pair<std::string, std::string>> senders;
  for (const auto& f : watcher.socket->frames()) {
    auto j = nlohmann::json::parse(f);
    if (j["kind"] == "relay-envelope") senders.emplace_back(j["device_id"], j["frame"]);
  }
  const std::vector<std::pair<std::string, std::string>> want{
      {"agent:host-1", "from the agent"},
      {"bob", "from bob"},
      {"relay", R"({"kind":"system","text":"from the relay"})"}};
  EXPECT_EQ(senders, want);
}

TEST_P(Registry, ASocketThatLeftSpeaksForNoOne) {
  auto stays = join("team", "ann");
  auto gone = join("team", "bob");
  rooms_->leave("team", gone.conn_id);
  rooms_->publish("team", gone.conn_id, "after leaving");
  rooms_->publish("team", stays.conn_id, "still here");
  auto other = join("team", "cy", 0);
  ASSERT_TRUE(eventually([&] { return !other.socket->frames().empty(); }));
  EXPECT_EQ(other.socket->frames(), std::vector<std::string>{"still here"});
}

// Newcomers join while a sender goes on: each gets everything exactly once, the
// part before it joined from the replay and the rest live, in number order.
TEST_P(Registry, NewcomersMissNothingOfTrafficDuringTheirJoin) {
  auto sender = join("team", "ann");
  constexpr int kFrames = 300;
  std::thread sending([&] {
    for (const auto& text : numbered("n", 1, kFrames))
      rooms_->publish("team", sender.conn_id, text);
  });
  std::vector<Joined> newcomers;
  for (int i = 0; i < 6; ++i) {
    newcomers.push_back(join("team", "late-" + std::to_string(i), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sending.join();
  const auto want = numbered("n", 1, kFrames);
  for (auto& n : newcomers) {
    EXPECT_TRUE(eventually([&] { return n.socket->frames().size() >= want.size(); }));
    EXPECT_EQ(n.socket->frames(), want);
  }
}

// The last member leaving while the room's frames arrive: no lock may be held
// across the registry and the bus (ThreadSanitizer reports any inversion), and
// every round ends.
TEST_P(Registry, TheLastMemberLeavesWhileFramesArrive) {
  std::atomic<bool> done{false};
  std::thread notices([&] {
    while (!done) {
      rooms_->notice("busy", "tick");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 40; ++round) {
    auto m = join("busy", "ann");
    auto n = join("busy", "bob");
    rooms_->publish("busy", m.conn_id, "hello");
    rooms_->leave("busy", m.conn_id);
    rooms_->leave("busy", n.conn_id);
  }
  done = true;
  notices.join();
  auto last = join("busy", "cy");
  rooms_->publish("busy", last.conn_id, "still served");
  auto reader = join("busy", "dee");
  rooms_->publish("busy", last.conn_id, "and live");
  EXPECT_TRUE(eventually([&] { return !reader.socket->frames().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Buses, Registry, ::testing::Values("local", "nats"),
                         [](const auto& info) { return info.param; });

}  // namespace
