// The envelope's JSON must read back, as any JSON reader would, to exactly what was wrapped.
#include "relay/envelope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tessary::relay;
using nlohmann::json;

TEST(Envelope, CarriesTheFrameUnchangedWhateverItHolds) {
  const std::string frames[] = {
      "",
      "plain text",
      R"({"kind":"chat","text":"say \"hi\" \\ bye"})",
      "line\nbreak\r\ttab",
      std::string("nul\0and \x01\x1f controls", 21),
      "\x7f del",
      "你好 \xf0\x9f\x98\x80 \xe2\x80\xa8 separators",
      R"(\u0000 an escape as text)",
  };
  for (const auto& frame : frames) {
    auto wrapped = json::parse(envelope_json(7, 1700000000123, 42, "usr_a\"b", frame));
    EXPECT_EQ(wrapped, (json{{"kind", "relay-envelope"},
                             {"seq", 7},
                             {"ts", 1700000000123},
                             {"conn_id", 42},
                             {"device_id", "usr_a\"b"},
                             {"frame", frame}}))
        << frame;
  }
}

TEST(Envelope, RelayNoticesHaveNoConnection) {
  auto wrapped = json::parse(envelope_json(1, 0, std::nullopt, kRelaySender, "{}"));
  EXPECT_TRUE(wrapped["conn_id"].is_null());
  EXPECT_EQ(wrapped["device_id"], "relay");
}

TEST(Envelope, HelloTellsWhereTheBacklogEnds) {
  EXPECT_EQ(json::parse(hello_json({3, "bob", 10, std::nullopt, 11})),
            (json{{"kind", "relay-hello"},
                  {"conn_id", 3},
                  {"device_id", "bob"},
                  {"seq", 10},
                  {"since", nullptr},
                  {"first_seq", 11}}));
  EXPECT_EQ(json::parse(hello_json({3, "bob", 10, 0, 4}))["since"], 0);
}

TEST(Envelope, FirstRetainedNeverPassesTheLiveTraffic) {
  struct Case {
    std::optional<std::int64_t> oldest;
    std::int64_t seq;
    std::int64_t first;
  } cases[] = {
      {std::nullopt, 0, 1},   // a room that never had a frame
      {std::nullopt, 9, 10},  // retention dropped everything
      {4, 9, 4},
      {9, 9, 9},
      {12, 9, 10},  // frames after the join were pruned before the read: they come live
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_retained(c.oldest, c.seq), c.first) << c.seq;
  }
}

TEST(Envelope, SenderIds) {
  struct Case {
    const char* device;
    bool agent;
    const char* sender;
  } cases[] = {
      {"bob", false, "bob"},
      {"usr_abc", false, "usr_abc"},
      {"relay", false, "relay"},
      {"host-1", true, "agent:host-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender_id(c.device, c.agent), c.sender);
  }
}
