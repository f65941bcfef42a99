// The NATS bus: its wire forms, and what must reach every node, against a real
// nats-server with JetStream on a loopback port (skipped when none is installed).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bus/nats_bus.hpp"
#include "nats_server.hpp"
#include "relay/room_registry.hpp"

using namespace tessary;
using tessary::test_support::NatsServer;

namespace {

TEST(BusWire, FramesComeBackAsSentAndForeignBodiesAreRefused) {
  relay::BusFrame f{0, 1700000000123, 42, "usr_ünï", true, true, "a\nb\n{\"kind\":\"x\"}"};
  auto back = bus::decode_frame(bus::encode_frame(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ts, f.ts);
  EXPECT_EQ(back->conn_id, f.conn_id);
  EXPECT_EQ(back->device_id, f.device_id);
  EXPECT_EQ(back->text, f.text);
  EXPECT_TRUE(back->agent && back->proven);
  auto notice =
      bus::decode_frame(bus::encode_frame({0, 5, std::nullopt, "relay", false, false, ""}));
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->conn_id);
  EXPECT_EQ(notice->text, "");
  for (const char* bad : {"", "1 2 0", "1 2 0\nd", "x 2 0\nd\nt", "1 2 9\nd\nt", "1 2 01\nd\nt"}) {
    EXPECT_FALSE(bus::decode_frame(bad)) << bad;
  }
  EXPECT_EQ(bus::room_token("a.*> b"), "612e2a3e2062");
}

class FakeMember : public relay::Member {
 public:
  void deliver(net::ws::OutFramePtr) override {}
  void evict() override { evicted = true; }
  void hold() override {}
  void release(std::vector<net::ws::OutFramePtr>) override {}
  std::atomic<bool> evicted{false};
};

// One node: its bus stops before its registry goes, as in the server.
struct Node {
  explicit Node(const std::string& url) : bus(url, {100, 1 << 20, 1024}), rooms(bus) {
    bus.start(rooms);
  }
  ~Node() { bus.stop(); }
  bus::NatsBus bus;
  relay::RoomRegistry rooms;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(NatsBus, RemovingAMemberEndsItsSocketsOnEveryNode) {
  NatsServer nats;
  if (!nats.running()) GTEST_SKIP() << "no nats-server";
  Node a(nats.url()), b(nats.url());
  auto join = [](Node& node, const char* account) {
    auto m = std::make_shared<FakeMember>();
    relay::MemberInfo info;
    info.conn_id = node.rooms.next_conn_id();
    info.device_id = account;
    info.proven = true;
    info.member = m;
    node.rooms.join("team", info, std::nullopt);
    return m;
  };
  auto removed_at_b = join(b, "usr_gone");
  auto stays_at_b = join(b, "usr_stays");
  auto removed_at_a = join(a, "usr_gone");
  a.rooms.evict("team", "usr_gone");
  EXPECT_TRUE(removed_at_a->evicted);
  EXPECT_TRUE(eventually([&] { return removed_at_b->evicted.load(); }));
  EXPECT_FALSE(stays_at_b->evicted);
}

}  // namespace
