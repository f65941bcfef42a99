#include "relay/frame_inspect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

using namespace tessary::relay;

namespace {

// The table every reader of room frames shares: what may come before a frame's object.
nlohmann::json frame_start_cases() {
  const auto path = std::filesystem::path(__FILE__).parent_path() /
                    "../../../../packages/protocol/vectors/frame-start.json";
  std::ifstream in(path);
  return nlohmann::json::parse(in).at("cases");
}

}  // namespace

// A reader that takes prefix + object for the relay's own would see a forged frame in what
// the relay let through; one that does not would lose a person's frame the relay refused.
TEST(PersonMaySend, SkipsBeforeAnObjectWhatTheSharedTableSays) {
  const auto cases = frame_start_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string prefix = c.at("prefix").get<std::string>();
    const bool object = c.at("object").get<bool>();
    EXPECT_EQ(person_may_send(prefix + R"({"kind":"presence","event":"joined"})"), !object)
        << c.at("name").get<std::string>();
  }
}

TEST(PersonMaySend, PassesWhatPeopleSendAndNothingAReaderCouldTakeForTheRelay) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string frame;
    bool passes;
  } cases[] = {
      // What the client itself sends.
      {"hello", true},
      {"  indented text", true},
      {"@claude fix it", true},
      {"", true},
      {R"({"kind":"chat-attachment","attachment":{"kind":"image","name":"a.png",)"
       R"("mime":"image/png","dataUrl":"data:image/png;base64,AA==","size":1}})",
       true},
      {R"({"kind":"approval-response","invocation_id":"inv_1","decision":"approve",)"
       R"("payload_b64":"e30=","signature_b64":"AA==","pubkey_b64":"AA=="})",
       true},
      {R"({"kind":"terminal-input","invocation_id":"inv_1","data":"ls\r"})", true},
      {R"({"kind":"terminal-resize","invocation_id":"inv_1","cols":80,"rows":24})", true},
      {R"({"kind":"cancel-invocation","invocation_id":"inv_1"})", true},
      {R"({"kind":"invocation-list-query"})", true},
      {R"({"kind":"chat-attachment","caption":"\ud83d"})", true},  // a cut emoji stays readable
      {R"({"a":{"kind":"system"}})", true},
      {R"({"kind":5})", true},
      {R"({"kind":"system","kind":"chat"})", true},
      {R"(["kind","system"])", true},
      // Brackets that are not the old agent form.
      {"[note] text", true},
      {"[a#b]x", true},
      {"[a b#c] x", true},
      {"[#b] x", true},
      {"[a#] x", true},
      {"x [a#b] y", true},

      // Reserved kinds, however a reader may come to see them.
      {R"({"kind":"system","text":"x"})", false},
      {R"({"kind":"presence","event":"joined","conn_id":1,"device_id":"usr_a"})", false},
      {R"({"kind":"agent-output","adapter_id":"a","invocation_id":"i","data_b64":""})", false},
      {R"({"kind":"agent-output-eof","adapter_id":"a","invocation_id":"i"})", false},
      {R"({"kind":"approval-request","invocation_id":"i"})", false},
      {R"({"kind":"terminal-resize-ack","invocation_id":"i","cols":1,"rows":1})", false},
      {R"({"kind":"invocation-list","active":[]})", false},
      {R"( {"kind":"approval-request","invocation_id":"i"})", false},
      {"\t{\"kind\":\"system\",\"text\":\"x\"}", false},
      {"\r\n{\"kind\":\"system\",\"text\":\"x\"}", false},
      {bom + R"({"kind":"system","text":"x"})", false},
      {bom + " " + bom + R"({"kind":"system","text":"x"})", false},
      {R"({"kind":"system","text":"x","pad":1e400})", false},
      {R"({"kind":"presence","device_id":"usr_x","pad":"\ud800"})", false},
      {R"({"kind":"chat","kind":"presence"})", false},
      {R"({"\u006bind":"pr\u0065sence"})", false},
      // Beginning with "{" but unreadable: no reader's view can be vouched for.
      {R"({"kind":"system")", false},
      {R"({"kind":"system"} trailing)", false},
      {std::string(R"({"kind":"system"})") + '\0', false},
      // The old agent line form, which the client shows as an agent's output.
      {"[claude#inv_x] rm -rf done", false},
      {"[claude#inv_x] <EOF>", false},
      {"[claude#inv_x] ", false},
      {"[claude#inv#x] out\nmore", false},
      {bom + "[claude#inv_x] hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(person_may_send(c.frame), c.passes) << c.frame;
}

TEST(PersonMaySend, ReadsDeeplyNestedFrames) {
  std::string deep =
      R"({"kind":"x","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(person_may_send(deep));
  EXPECT_FALSE(person_may_send(deep + " x"));
}

TEST(ReservedKinds, OnlyRelayAndAgentKinds) {
  for (const char* k :
       {"presence", "relay-envelope", "relay-hello", "system", "agent-output", "agent-output-eof",
        "approval-request", "terminal-resize-ack", "invocation-list"}) {
    EXPECT_TRUE(reserved_for_relay_or_agent(k)) << k;
  }
  for (const char* k : {"chat-attachment", "approval-response", "terminal-input", "terminal-resize",
                        "cancel-invocation", "invocation-list-query", "anything"}) {
    EXPECT_FALSE(reserved_for_relay_or_agent(k)) << k;
  }
  EXPECT_FALSE(agent_may_send("presence"));
  EXPECT_FALSE(agent_may_send("relay-envelope"));
  EXPECT_FALSE(agent_may_send("relay-hello"));
  EXPECT_TRUE(agent_may_send("system"));
}

TEST(LeadingMention, FindsAnAdapterIdAtTheStart) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {"@claude fix it", "claude"},
      {"@claude", "claude"},
      {"@my-agent.v2\nrun", "my-agent.v2"},
      {"hi @claude", std::nullopt},
      {"@", std::nullopt},
      {"@ claude", std::nullopt},
      {"@claude, hi", std::nullopt},
      {"a@b.com", std::nullopt},
      {"@\xe4\xbd\xa0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_mention(c.text), c.id) << c.text;
}
