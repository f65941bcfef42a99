/*
 * Checks how the shell turns its environment and command line into settings: the service address,
 * the start page URL, the data directory and the run options. Environment variables are changed
 * only through ScopedEnv, which puts the old values back, so one test's settings do not leak into
 * the next. The parsing tests build an argv of their own for parse_options.
 */
#include "app/shell_config.h"

#include <gtest/gtest.h>

#include "app/options.h"
#include "test_support.h"

namespace tessary {
namespace {

TEST(StartPageUrl, PointsTheClientAtTheService) {
  struct Case {
    const char* service;
    const char* start;
  };
  // The WebSocket scheme follows the service's: http gives ws and https gives wss. A trailing
  // slash on the service address is dropped, so the first two rows give the same URL.
  const Case cases[] = {
      {"http://127.0.0.1:8787",
       "tessary://localhost/?relay=ws://127.0.0.1:8787/ws&auth=http://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/",
       "tessary://localhost/?relay=ws://127.0.0.1:8787/ws&auth=http://127.0.0.1:8787"},
      {"https://chat.example.org",
       "tessary://localhost/?relay=wss://chat.example.org/ws&auth=https://chat.example.org"},
  };
  for (const Case& c : cases) EXPECT_EQ(start_page_url(c.service).value(), c.start);
}

TEST(StartPageUrl, RefusesWhatIsNotAnOrigin) {
  for (const char* bad : {"", "ftp://x", "127.0.0.1:8787", "http://", "http://h/path",
                          "http://h?x=1", "http://user@h"}) {
    EXPECT_FALSE(start_page_url(bad)) << bad;
  }
}

TEST(ServiceUrl, EnvironmentOverridesTheBuild) {
  std::string built;
  {
    // With the variable removed, service_url falls back to the built-in address, which the later
    // checks compare against.
    testing::ScopedEnv unset("TESSARY_SERVICE_URL", std::nullopt);
    built = service_url();
  }
  EXPECT_TRUE(start_page_url(built)) << built;
  {
    // An empty variable counts as unset.
    testing::ScopedEnv empty("TESSARY_SERVICE_URL", "");
    EXPECT_EQ(service_url(), built);
  }
  testing::ScopedEnv set("TESSARY_SERVICE_URL", "http://127.0.0.1:9999");
  EXPECT_EQ(service_url(), "http://127.0.0.1:9999");
}

TEST(ResolveDataDir, ExplicitThenXdgThenHome) {
  struct Case {
    std::optional<std::string> explicit_dir, xdg, home;
    std::optional<std::string> expected;
  };
  // An explicit directory is used as it is, while the other two get a suffix: /x becomes
  // /x/tessary and /h becomes /h/.local/share/tessary. Empty strings are passed over like unset
  // variables, and with nothing set the call fails.
  const Case cases[] = {
      {"/d", "/x", "/h", "/d"},
      {std::nullopt, "/x", "/h", "/x/tessary"},
      {"", "", "/h", "/h/.local/share/tessary"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // These three are undone at the end of each round, so no row sees the values of the one
    // before.
    testing::ScopedEnv a("TESSARY_DATA_DIR", c.explicit_dir);
    testing::ScopedEnv b("XDG_DATA_HOME", c.xdg);
    testing::ScopedEnv h("HOME", c.home);
    Result<std::filesystem::path> dir = resolve_data_dir();
    ASSERT_EQ(dir.ok(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(dir.value(), *c.expected);
    }
  }
}

TEST(ParseOptions, KnownFlagsOnly) {
  auto parse = [](std::vector<const char*> args) {
    // Fills argv[0], the program name.
    args.insert(args.begin(), "tessary-desktop");
    return parse_options(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  };
  EXPECT_TRUE(parse({}));
  Result<RunOptions> self_test = parse({"--self-test", "--screenshot", "/tmp/s.png"});
  ASSERT_TRUE(self_test);
  EXPECT_EQ(self_test.value().screenshot_path, "/tmp/s.png");
  EXPECT_FALSE(parse({"--screenshot"}));
  EXPECT_FALSE(parse({"--bogus"}));
  EXPECT_FALSE(parse({"--expect-persisted"}));
}

TEST(ParseOptions, TakesCheckedTessaryLinks) {
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "tessary-desktop");
    return parse_options(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  };
  Result<RunOptions> link = parse({"tessary://localhost/#/auth-success?session=abc_DEF-1"});
  ASSERT_TRUE(link);
  EXPECT_EQ(link.value().links,
            std::vector<std::string>{"tessary://localhost/#/auth-success?session=abc_DEF-1"});
  EXPECT_FALSE(parse({"tessary://localhost/#/settings"}));
  EXPECT_FALSE(parse({"https://example.com/"}));
  // An invite link has a form app_link_route accepts, yet next to --self-test it is refused.
  EXPECT_FALSE(parse({"--self-test", "tessary://localhost/#/invite/tok"}));
}

}  // namespace
}  // namespace tessary
