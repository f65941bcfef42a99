// The NATS bus: its wire forms, and what must reach every node, against a real
// nats-server with JetStream on a loopback port (skipped when none is installed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bus/nats_bus.hpp"
#include "relay/room_registry.hpp"

extern char** environ;

using namespace tessary;

namespace {

TEST(BusWire, MasksCredentialsOfEveryUrl) {
  struct Case {
    const char* url;
    const char* masked;
  };
  for (const auto& c : std::vector<Case>{
           {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
           {"nats://ann:s3cret@h:4222", "nats://***@h:4222"},
           {"nats://tok@a:1,nats://b:2,nats://u:p@c:3", "nats://***@a:1,nats://b:2,nats://***@c:3"},
       }) {
    EXPECT_EQ(bus::masked_url(c.url), c.masked);
  }
}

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

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A nats-server with JetStream in a temporary directory, stopped with the test.
class NatsServer {
 public:
  NatsServer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tessary-bus-" + std::to_string(::getpid()) + "-" + std::to_string(free_port()));
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    const auto conf = (dir_ / "nats.conf").string();
    std::ofstream(conf) << "listen: \"127.0.0.1:" << port_ << "\"\njetstream { store_dir: \""
                        << (dir_ / "js").string() << "\" }\n";
    const char* bin = std::getenv("TESSARY_NATS_SERVER");
    std::string program = bin ? bin : "nats-server";
    char* argv[] = {program.data(), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                    nullptr};
    // Its log would bury the test's own output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, program.c_str(), &quiet, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; pid_ && i < 100 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~NatsServer() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool running() const { return pid_ && accepts(port_); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
};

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
