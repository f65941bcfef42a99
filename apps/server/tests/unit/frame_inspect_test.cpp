#include "relay/frame_inspect.hpp"

#include <gtest/gtest.h>

using namespace tessary::relay;

TEST(JsonKind, ReadsOnlyTheTopLevelKindOfOneObject) {
  struct Case {
    std::string frame;
    std::optional<std::string> kind;
  } cases[] = {
      {R"({"kind":"system","text":"x"})", "system"},
      {R"({"a":{"kind":"inner"},"kind":"chat-attachment"})", "chat-attachment"},
      {R"({"a":{"kind":"inner"}})", std::nullopt},
      {R"({"kind":5})", std::nullopt},
      {R"( {"kind":"system"})", std::nullopt},  // the client only treats "{" first as JSON
      {R"({"kind":"system"} trailing)", std::nullopt},
      {R"({"kind":"system")", std::nullopt},
      {R"(["kind","system"])", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      // Browsers keep the last of two equal keys and decode escaped ones: the relay
      // must see the kind they see, or a participant could slip a presence past it.
      {R"({"kind":"chat","kind":"presence"})", "presence"},
      {R"({"\u006bind":"pr\u0065sence"})", "presence"},
      {R"({"kind":"presence","kind":"chat"})", "chat"},
      {R"({"kind":"system","kind":null})", std::nullopt},
      {std::string(R"({"kind":"system"})") + '\0', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_kind(c.frame), c.kind) << c.frame;
}

TEST(JsonKind, SurvivesDeepNesting) {
  std::string deep =
      R"({"kind":"x","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(json_kind(deep), "x");
}

TEST(ReservedKinds, OnlyRelayAndAgentKinds) {
  for (const char* k : {"presence", "system", "agent-output", "agent-output-eof",
                        "approval-request", "terminal-resize-ack", "invocation-list"}) {
    EXPECT_TRUE(reserved_for_relay_or_agent(k)) << k;
  }
  for (const char* k : {"chat-attachment", "approval-response", "terminal-input", "terminal-resize",
                        "cancel-invocation", "invocation-list-query", "anything"}) {
    EXPECT_FALSE(reserved_for_relay_or_agent(k)) << k;
  }
  EXPECT_FALSE(agent_may_send("presence"));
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
