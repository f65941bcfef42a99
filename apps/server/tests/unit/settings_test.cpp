#include "settings.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tessary;

namespace {

std::map<std::string, std::string> g_env;
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env.find(name);
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}

std::variant<Settings, HelpRequested, SettingsError> parse(
    std::vector<const char*> args, std::map<std::string, std::string> env = {}) {
  g_env = std::move(env);
  args.insert(args.begin(), "tessary-server");
  return parse_settings(static_cast<int>(args.size()), args.data(), fake_env);
}

}  // namespace

TEST(Settings, DefaultsServeLoopbackWithBothLoopbackOrigins) {
  auto s = std::get<Settings>(parse({}));
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8787);
  EXPECT_EQ(s.public_url, "http://127.0.0.1:8787");
  EXPECT_EQ(s.cors_origins,
            (std::vector<std::string>{"tessary://localhost", "http://127.0.0.1:8787",
                                      "http://localhost:8787"}));
  EXPECT_EQ(s.effective_agent_token(), "zvek");
}

TEST(Settings, FlagsWinOverEnvironment) {
  auto s = std::get<Settings>(parse(
      {"--listen", "0.0.0.0:9000", "--public-url=https://chat.example/", "--agent-token", "t0ken"},
      {{"TESSARY_LISTEN", "127.0.0.1:1"},
       {"TESSARY_CORS_ORIGINS", "https://a.example,https://b.example"},
       {"TESSARY_RETAIN_FRAMES", "50"}}));
  EXPECT_EQ(s.port, 9000);
  EXPECT_EQ(s.public_url, "https://chat.example");
  EXPECT_EQ(s.cors_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(s.retain_frames, 50);
  EXPECT_EQ(s.effective_agent_token(), "t0ken");
}

TEST(Settings, PlaceholderAgentTokenOnlyWhereThePublicUrlIsThisMachine) {
  struct Case {
    std::vector<const char*> args;
    std::optional<std::string> token;  // nullopt: /agent/connect closed
    bool starts = true;
  } cases[] = {
      {{}, "zvek"},
      {{"--public-url", "http://localhost:8787/"}, "zvek"},
      {{"--listen", "[::1]:8787", "--public-url", "http://[::1]:8787"}, "zvek"},
      // Behind a proxy that others reach: no start without a real token.
      {{"--public-url", "https://chat.example"}, std::nullopt, false},
      {{"--public-url", "https://127.0.0.1.example.com"}, std::nullopt, false},
      {{"--public-url", "https://localhost@chat.example"}, std::nullopt, false},
      {{"--listen", "0.0.0.0:8787"}, std::nullopt, false},
      {{"--public-url", "https://chat.example", "--agent-token", "t0ken"}, "t0ken"},
      // Reachable from outside while the public URL says loopback: closed, not placeholder.
      {{"--listen", "0.0.0.0:8787", "--public-url", "http://127.0.0.1:8787"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    if (!c.starts) {
      auto* error = std::get_if<SettingsError>(&parsed);
      ASSERT_TRUE(error) << c.args.back();
      EXPECT_NE(error->message.find("--agent-token"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << c.args.back();
    EXPECT_EQ(std::get<Settings>(parsed).effective_agent_token(), c.token) << c.args.back();
  }
}

TEST(Settings, RefusesBadInputAndOffersHelp) {
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--help"})));
  for (auto args : std::vector<std::vector<const char*>>{{"--listen", "nowhere"},
                                                         {"--listen", "1.2.3.4:99999"},
                                                         {"--retain-frames", "0"},
                                                         {"--max-frame-bytes", "12x"},
                                                         {"--frame-deadline-seconds", "0"},
                                                         {"--bogus", "1"},
                                                         {"--mails-per-hour", "0"},
                                                         {"--trusted-proxies", "example.org"},
                                                         {"--data-dir"}}) {
    EXPECT_TRUE(std::holds_alternative<SettingsError>(parse(args))) << args[0];
  }
}

TEST(Settings, LimitsHaveDefaultsAndTakeFlagsAndEnvironment) {
  auto d = std::get<Settings>(parse({}));
  EXPECT_EQ(d.hash_workers, 2u);
  EXPECT_EQ(d.login_free_per_account, 5);
  EXPECT_EQ(d.login_max_delay_s, 900);
  EXPECT_EQ(d.mail_cooldown_s, 60);
  EXPECT_EQ(d.mails_per_client, 20);
  EXPECT_TRUE(d.trusted_proxies.empty());
  EXPECT_EQ(d.frame_deadline_s, 120);
  auto s = std::get<Settings>(
      parse({"--hash-workers", "1", "--hash-queue", "0", "--login-delay", "2000"},
            {{"TESSARY_MAIL_COOLDOWN", "0"}, {"TESSARY_LOGIN_FREE_ATTEMPTS_PER_IP", "7"}}));
  EXPECT_EQ(s.hash_workers, 1u);
  EXPECT_EQ(s.hash_queue, 0u);
  EXPECT_EQ(s.mail_cooldown_s, 0);
  EXPECT_EQ(s.login_free_per_ip, 7);
  // A first lock longer than the longest one raises the longest.
  EXPECT_EQ(s.login_max_delay_s, 2000);
  for (const char* flag : {"--hash-workers", "--login-free-attempts", "--login-delay"}) {
    EXPECT_TRUE(std::holds_alternative<SettingsError>(parse({flag, "0"}))) << flag;
  }
}

TEST(Settings, OpenRoomsComeAsACommaSeparatedList) {
  EXPECT_TRUE(std::get<Settings>(parse({})).open_rooms.empty());
  EXPECT_EQ(std::get<Settings>(parse({"--open-rooms", "default,,ai-pair"})).open_rooms,
            (std::vector<std::string>{"default", "ai-pair"}));
  EXPECT_EQ(std::get<Settings>(parse({}, {{"TESSARY_OPEN_ROOMS", "lobby"}})).open_rooms,
            (std::vector<std::string>{"lobby"}));
  // Direct rooms belong to their two accounts; nobody opens them.
  EXPECT_TRUE(std::holds_alternative<SettingsError>(parse({"--open-rooms", "a,dm-usr_a-usr_b"})));
}

TEST(Settings, RoomOwnersPairRoomsWithAddresses) {
  EXPECT_EQ(
      std::get<Settings>(parse({"--room-owners", "lobby=a@x.io,,demo=b@x.io"})).room_owners,
      (std::vector<std::pair<std::string, std::string>>{{"lobby", "a@x.io"}, {"demo", "b@x.io"}}));
  for (const char* bad :
       {"lobby", "lobby=", "=a@x.io", "lobby=not-an-address", "dm-usr_a-usr_b=a@x.io"}) {
    EXPECT_TRUE(std::holds_alternative<SettingsError>(parse({"--room-owners", bad}))) << bad;
  }
}

TEST(Settings, BusTakesNatsUrlsAndNeverRepeatsOne) {
  EXPECT_FALSE(std::get<Settings>(parse({})).bus);
  EXPECT_EQ(std::get<Settings>(parse({}, {{"TESSARY_BUS_URL", "nats://a:4222,nats://b:4222"}})).bus,
            "nats://a:4222,nats://b:4222");
  for (const char* bad :
       {"http://a:4222", "nats://", "nats://ann:s3cret@a:4222,http://b", "nats://a b:1"}) {
    auto parsed = parse({"--bus", bad});
    ASSERT_TRUE(std::holds_alternative<SettingsError>(parsed)) << bad;
    // It may carry a password.
    EXPECT_EQ(std::get<SettingsError>(parsed).message.find("s3cret"), std::string::npos);
  }
}
