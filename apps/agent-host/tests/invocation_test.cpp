/*
 * Runs real child processes through an Invocation and checks how their output is relayed and how
 * their end is worded. Harness supplies the host callbacks: they record frames, decoded byte count
 * and end reason, and hold back reads until the relay has room. Child exits arrive as SIGCHLD on
 * the same io_context, which advances only inside run_for, so each test runs short slices of the
 * event loop and checks `end` between them.
 */
#include "invocation.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/signal_set.hpp>

#include "approval.h"

namespace agent_host {
namespace {

using namespace std::chrono_literals;

// An invocation with a relay that takes output only when the test says so.
struct Harness {
  boost::asio::io_context io;
  boost::asio::signal_set children{io, SIGCHLD};
  Adapter adapter;
  std::vector<std::function<void()>> waiting;  // readers paused until the relay has room
  bool relay_has_room = false;
  size_t bytes_out = 0;
  std::vector<nlohmann::json> frames;
  std::optional<std::string> end;
  // Declared last so that it is destroyed first, while the io_context, the adapter and the members
  // its callbacks write to still exist.
  std::unique_ptr<Invocation> inv;

  Harness() {
    EXPECT_GE(sodium_init(), 0);
    adapter.id = "t";
    Invocation::Host host{
        io, [this](const std::string&, const nlohmann::json& f) { frames.push_back(f); },
        [this](const std::string&, const std::string& text) {
          auto f = nlohmann::json::parse(text);
          bytes_out += base64_decode(f["data_b64"].get<std::string>())->size();
          frames.push_back(std::move(f));
        },
        [this](std::function<void()> ready) {
          if (relay_has_room)
            ready();
          else
            waiting.push_back(std::move(ready));
        },
        [this](const std::string&, const std::string& reason) { end = reason; }};
    inv = std::make_unique<Invocation>(host, "inv_t", adapter, Caller{});
    watch();
  }
  void watch() {
    // One async_wait delivers one signal, so the handler arms the next wait itself. An error, such
    // as the cancellation when the signal set is destroyed, ends the chain.
    children.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      inv->child_may_have_exited();
      watch();
    });
  }
  void run_for(std::chrono::milliseconds d) {
    // An io_context that has run out of work stays stopped, and without the restart every later
    // run_for would return at once.
    io.restart();
    io.run_for(d);
  }
};

TEST(Invocation, ReadingPausesWhileTheRelayIsFullAndResumes) {
  Harness h;
  // 2,000,000 bytes of "y\n"; the terminal turns each line feed into CR LF.
  h.inv->start_cli({{"sh", "-c", "yes | head -c 2000000"}, false, {}},
                   std::filesystem::temp_directory_path());
  h.run_for(300ms);
  EXPECT_LE(h.bytes_out, 64u * 1024) << "at most one chunk is read while the relay is full";
  EXPECT_FALSE(h.end);
  h.relay_has_room = true;
  for (int i = 0; i < 500 && !h.end; ++i) {
    // The callbacks are moved out and the list is emptied before they run, so each is called once.
    auto ready = std::move(h.waiting);
    h.waiting.clear();
    for (auto& r : ready) r();
    h.run_for(20ms);
  }
  ASSERT_TRUE(h.end);
  EXPECT_EQ(*h.end, "done");
  // 1,000,000 lines of "y\n" grow from two bytes to three, hence 3,000,000.
  EXPECT_EQ(h.bytes_out, 3000000u);
  // Fewer than 200 frames for 3,000,000 bytes means more than 15,000 bytes a frame on average.
  EXPECT_LT(h.frames.size(), 200u) << "output is coalesced, not sent per read";
}

TEST(Invocation, EndReasonsOfExitCodesAndSignals) {
  struct Case {
    const char* script;
    const char* reason;
  } cases[] = {{"exit 0", "done"}, {"exit 3", "exit 3"}, {"kill -TERM $$", "killed by SIGTERM"}};
  for (const Case& c : cases) {
    Harness h;
    h.relay_has_room = true;
    h.inv->start_cli({{"sh", "-c", c.script}, false, {}}, std::filesystem::temp_directory_path());
    // At most 250 slices of 20 ms, so a child that never reports its end fails the test after
    // about five seconds.
    for (int i = 0; i < 250 && !h.end; ++i) h.run_for(20ms);
    ASSERT_TRUE(h.end) << c.script;
    EXPECT_EQ(*h.end, c.reason);
  }
}

TEST(Invocation, AProgramThatCannotStartSaysWhyAndEnds) {
  Harness h;
  h.relay_has_room = true;
  h.inv->start_cli({{"no-such-program-xyz"}, false, {}}, std::filesystem::temp_directory_path());
  for (int i = 0; i < 250 && !h.end; ++i) h.run_for(20ms);
  ASSERT_TRUE(h.end);
  EXPECT_EQ(*h.end, "exit 127");
  std::string out;
  // The message may be spread over several frames, so the decoded pieces are joined before the
  // search.
  for (auto& f : h.frames)
    if (f.contains("data_b64")) out += *base64_decode(f["data_b64"].get<std::string>());
  EXPECT_NE(out.find("cannot run no-such-program-xyz"), std::string::npos) << out;
}

}  // namespace
}  // namespace agent_host
