/*
 * Checks the path of a bridge call: parse_bridge_call turns a message into a command and payload,
 * CommandRegistry checks the payload and runs the handler, and CommandQueue does this away from
 * the submitting thread and answers through a Reply. The queue tests gather replies in a ReplyLog,
 * which has its own lock because they arrive on another thread. They check that commands do not
 * overlap and that a call gets exactly one reply, also during and after shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/command_queue.h"
#include "bridge/command_registry.h"

namespace tessary {
namespace {

TEST(ParseBridgeCall, AcceptsNameAndOptionalPayload) {
  Result<BridgeCall> with = parse_bridge_call(R"({"cmd":"x","payload":{"a":1}})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with.value().command, "x");
  EXPECT_EQ(with.value().payload, Json({{"a", 1}}));
  Result<BridgeCall> without = parse_bridge_call(R"({"cmd":"x"})");
  ASSERT_TRUE(without);
  // A missing payload is kept as null here; dispatch later hands the handler an empty object for
  // it.
  EXPECT_TRUE(without.value().payload.is_null());
}

TEST(ParseBridgeCall, RefusesMalformedMessages) {
  // From the outside in: no JSON at all, JSON that is not an object, an object without `cmd`, and
  // a `cmd` that is not text.
  for (const char* message : {"", "not json", "[]", "{}", R"({"cmd":5})", R"({"cmd":null})"}) {
    Result<BridgeCall> call = parse_bridge_call(message);
    ASSERT_FALSE(call) << message;
    EXPECT_TRUE(call.error().starts_with("invalid bridge message")) << call.error();
  }
}

CommandRegistry echo_registry() {
  CommandRegistry registry;
  registry.add("echo", [](const Json& payload) -> Result<Json> { return payload; });
  registry.add("throws", [](const Json&) -> Result<Json> { throw std::runtime_error("boom"); });
  return registry;
}

TEST(CommandRegistry, DispatchRules) {
  CommandRegistry registry = echo_registry();
  struct Case {
    BridgeCall call;
    bool ok;
    std::string answer;  // the JSON answer or the failure text
  };
  // Null becomes {} before the handler sees it, while an array, text or number is refused. An
  // exception from a handler does not escape dispatch: "boom" comes back as "throws failed: boom".
  const Case cases[] = {
      {{"echo", Json{{"a", 1}}}, true, R"({"a":1})"},
      {{"echo", nullptr}, true, "{}"},
      {{"nope", nullptr}, false, "unknown command: nope"},
      {{"echo", Json::array()}, false, "invalid payload for echo: expected a JSON object"},
      {{"echo", "text"}, false, "invalid payload for echo: expected a JSON object"},
      {{"echo", 3}, false, "invalid payload for echo: expected a JSON object"},
      {{"throws", nullptr}, false, "throws failed: boom"},
  };
  for (const Case& c : cases) {
    Result<Json> result = registry.dispatch(c.call);
    ASSERT_EQ(result.ok(), c.ok) << c.call.command;
    EXPECT_EQ(c.ok ? result.value().dump() : result.error(), c.answer);
  }
}

// Collects replies the way the main loop would: on a thread of its own choosing.
struct ReplyLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::vector<Result<Json>>> by_call;
  int total = 0;

  Reply reply_for(int id) {
    // The callback keeps a pointer to the log, so the log must outlive the queue; the tests
    // declare it first for that reason.
    return [this, id](Result<Json> r) {
      std::lock_guard lock(mutex);
      // Replies are kept in a list per call, so that a second answer to the same id is seen and
      // does not overwrite the first.
      by_call[id].push_back(std::move(r));
      ++total;
      changed.notify_all();
    };
  }
  void wait_for(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return total >= count; });
  }
};

TEST(CommandQueue, RunsOneAtATimeOffTheCallerThreadAndRepliesOncePerCall) {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<bool> ran_on_caller{false};
  std::thread::id caller = std::this_thread::get_id();
  CommandRegistry registry = echo_registry();
  registry.add("slow", [&](const Json& payload) -> Result<Json> {
    int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    if (std::this_thread::get_id() == caller) ran_on_caller = true;
    // The pause keeps a command in flight long enough for an overlapping one to raise the maximum
    // above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --in_flight;
    return payload;
  });
  ReplyLog log;
  constexpr int kCalls = 60;
  {
    // The second argument runs the reply work at once, on whichever thread hands it over, so no
    // main loop is needed.
    CommandQueue queue(registry, [](std::function<void()> work) { work(); });
    std::thread other([&] {
      for (int i = 0; i < kCalls / 2; ++i) queue.submit({"slow", Json{{"i", i}}}, log.reply_for(i));
    });
    for (int i = kCalls / 2; i < kCalls; ++i) {
      // Ids 30 to 59 come from this thread and 0 to 29 from the other. Multiples of 3 name an
      // unknown command, so failures are mixed in; id 30 is the one checked below.
      queue.submit({i % 3 == 0 ? "missing" : "slow", nullptr}, log.reply_for(i));
    }
    other.join();
    // The replies are awaited before the block ends, because shutting down would answer calls that
    // still wait with a failure.
    log.wait_for(kCalls);
  }
  EXPECT_EQ(max_in_flight.load(), 1);
  EXPECT_FALSE(ran_on_caller.load());
  ASSERT_EQ(log.by_call.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, replies] : log.by_call) EXPECT_EQ(replies.size(), 1u) << id;
  EXPECT_EQ(log.by_call[30].front().error(), "unknown command: missing");
}

TEST(CommandQueue, ShutdownAnswersWaitingCallsAndLaterOnes) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<bool> started{false};
  CommandRegistry registry;
  registry.add("block", [&](const Json&) -> Result<Json> {
    started = true;
    std::unique_lock lock(gate_mutex);
    gate.wait(lock, [&] { return open; });
    return Json("released");
  });
  ReplyLog log;
  CommandQueue queue(registry, [](std::function<void()> work) { work(); });
  queue.submit({"block", nullptr}, log.reply_for(0));
  // The first call holds the worker at the gate, so this one is still waiting when shutdown
  // begins.
  queue.submit({"block", nullptr}, log.reply_for(1));
  while (!started) std::this_thread::yield();
  // The interrupt is how a long command is cut short at exit.
  queue.shutdown([&] {
    std::lock_guard lock(gate_mutex);
    open = true;
    gate.notify_all();
  });
  queue.submit({"block", nullptr}, log.reply_for(2));
  log.wait_for(3);
  // The command already running keeps its own answer once the interrupt opens the gate; only the
  // waiting call and the one submitted after shutdown get the shutdown text.
  EXPECT_EQ(log.by_call[0].front().value(), Json("released"));
  EXPECT_EQ(log.by_call[1].front().error(), kShuttingDownText);
  EXPECT_EQ(log.by_call[2].front().error(), kShuttingDownText);
  for (const auto& [id, replies] : log.by_call) EXPECT_EQ(replies.size(), 1u) << id;
}

}  // namespace
}  // namespace tessary
