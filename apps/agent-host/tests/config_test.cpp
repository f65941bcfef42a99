/*
 * Tests the TOML config loader against a temporary home directory. The base text is joined from
 * fixture files, and most tests edit it with replace, load it through load_config_text and look at
 * the findings: an error makes ok() false, a warning leaves the config usable. SetUp creates the
 * directories and commands that the loader looks up, and env_ passes their places in, so the
 * user's own home and PATH play no part.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace agent_host {
namespace {

namespace fs = std::filesystem;

// A home with a workspace and a bin directory holding a runnable `claude`.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart. A directory
    // left under the same name by an interrupted run is removed before the new one is built.
    home_ = fs::temp_directory_path() /
            ("agent-host-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    // No "code" directory is made in this home, and the warning expected for the generated file
    // depends on its absence.
    fs::create_directories(home_ / "tessary-workspace");
    fs::create_directories(home_ / "bin");
    std::ofstream(home_ / "bin" / "claude") << "#!/bin/sh\n";
    // A file made by ofstream has no execute permission, so it must be added before the loader
    // accepts this as a command. The temporary stream is closed at the end of its statement, so
    // the file is already there.
    fs::permissions(home_ / "bin" / "claude", fs::perms::owner_all);
    // Left without execute permission: the lookup must pass it over and report it as not found,
    // just like a name that does not exist.
    std::ofstream(home_ / "bin" / "not-runnable") << "x";
    // The home that "~" stands for comes first, then the single directory searched for commands.
    env_ = {home_.string(), (home_ / "bin").string()};
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
  Environment env_;
};

// What the settings panel writes, read from the files its own generator tests compare with:
// header, a cli snippet with usages and an http snippet, one empty line apart.
std::string generated(const char* name) {
  // Built from the path of this source file, so the test needs the source tree in place when it
  // runs, not only the binary.
  const fs::path path =
      fs::path(__FILE__).parent_path() / "../../desktop/src/lib/agentConfig/fixtures" / name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// These constants are filled during static initialisation, where nothing catches an exception: a
// fixture that cannot be read ends the program instead of failing a single test.
const std::string HEADER = generated("header.toml") + "\n";
const std::string CLAUDE = "\n" + generated("claude-pro.toml") + "\n";
const std::string OPENAI = "\n" + generated("openai-api.toml") + "\n";

TEST_F(ConfigTest, GeneratedFileIsGoodAndReadAsWritten) {
  const auto r = load_config_text(HEADER + CLAUDE + OPENAI, "t.toml", env_);
  // This must be an ASSERT, because the next line dereferences r.config. The first finding is
  // printed to show why a load failed.
  ASSERT_TRUE(r.ok()) << (r.findings.empty() ? "" : r.findings.front().text);
  const Config& c = *r.config;
  EXPECT_EQ(c.relay_url, "wss://tessary.app/agent/connect");
  EXPECT_EQ(c.join_rooms, std::vector<std::string>{"ai-pair"});
  EXPECT_EQ(c.gate.allowed_paths.front(), home_ / "tessary-workspace");
  EXPECT_EQ(c.gate.audit_db, home_ / ".tessary/agent-audit.db");
  ASSERT_EQ(c.adapters.size(), 2u);
  EXPECT_EQ(c.adapters[0].trust, TrustScope::confirm_once);
  ASSERT_EQ(c.adapters[0].usages.size(), 3u);
  // The trailing space belongs to the template and must survive loading.
  EXPECT_EQ(c.adapters[0].usages[1].template_text, "interactive ");
  EXPECT_EQ(c.adapters[1].kind, AdapterKind::http);
  EXPECT_EQ(c.adapters[1].stream_format, StreamFormat::openai_sse);
  EXPECT_EQ(c.adapters[1].headers.at(0).first, "Authorization");
  // "~/code" does not exist: a warning, not an error.
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].level, Finding::Level::warning);
}

struct BadCase {
  const char* name;
  std::string text;
  const char* finding;  // part of the error line expected
};

// Changes only the first match. It throws when the text is absent, so a changed fixture stops the
// test; otherwise a case would load the unedited good file and fail with a misleading message.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture lacks " + from);
  return s.replace(at, from.size(), to);
}

TEST_F(ConfigTest, BadFilesAreRefusedWithAPlainFinding) {
  const std::string good = HEADER + CLAUDE + OPENAI;
  // Apart from "not toml" and "adapter not array", each case makes one edit to a good file. Where
  // a value occurs twice, its neighbour picks the place: "claude" followed by args is the command,
  // not the adapter id. "adapter = 3" stands before HEADER because a TOML key written after a
  // table header belongs to that table; the max_runs keys go right under [gate] for the same
  // reason. The quoted {prompt} case shows that the placeholder has to stand in the body without
  // quotes.
  const BadCase cases[] = {
      {"not toml", "relay_url = ", "not valid TOML at line 1"},
      {"wrong scheme", replace(good, "wss://tessary", "https://tessary"), "must start with ws://"},
      {"no token", replace(good, "auth_token  = \"zvek\"\n", ""), "auth_token is missing"},
      {"empty device", replace(good, "\"my-mac\"", "\"\""), "device_id is empty"},
      {"account device", replace(good, "\"my-mac\"", "\"usr_1\""), "must not begin with usr_"},
      {"rooms not list", replace(good, "[\"ai-pair\"]", "\"ai-pair\""), "must be a list of texts"},
      {"no rooms", replace(good, "[\"ai-pair\"]", "[]"), "join_rooms is empty"},
      {"rate type", replace(good, "= 10", "= \"10\""), "rate_per_min must be an integer"},
      {"rate zero", replace(good, "= 10", "= 0"), "rate_per_min must be between"},
      {"relative path", replace(good, "\"~/code\"", "\"code\""), "must be absolute"},
      {"no gate", replace(good, "[gate]", "[gates]"), "[gate] table is missing"},
      {"trust", replace(good, "\"confirm-once\"", "\"sometimes\""), "trust_scope must be"},
      {"kind", replace(good, "\"cli\"", "\"shell\""), "kind must be cli or http"},
      {"missing command", replace(good, "command      = \"claude\"\n", ""), "command is missing"},
      {"command not on path", replace(good, "\"claude\"\nargs", "\"nope-xyz\"\nargs"),
       "was not found on PATH"},
      {"command not runnable", replace(good, "\"claude\"\nargs", "\"not-runnable\"\nargs"),
       "was not found on PATH"},
      {"args not texts", replace(good, "[\"-p\"]", "[1]"), "args must hold only texts"},
      {"duplicate id", replace(good, "\"gpt\"", "\"claude\""), "ids must be unique"},
      {"bad id", replace(good, "\"gpt\"", "\"my gpt\""), "id must be 1 to 64"},
      {"no prompt", replace(good, "{prompt}", "\"x\""), "must contain {prompt}"},
      {"prompt quoted", replace(good, "{prompt}", "\"{prompt}\""), "not valid JSON"},
      {"format", replace(good, "\"openai-sse\"", "\"sse\""), "stream_format must be"},
      {"stream without path", replace(good, "stream_path     = \"choices.0.delta.content\"\n", ""),
       "stream_path is missing"},
      {"timeout type", replace(good, "= 120", "= 1.5"), "timeout_seconds must be an integer"},
      {"output limit",
       replace(good, "timeout_seconds = 120", "max_output_bytes = 0\ntimeout_seconds = 120"),
       "max_output_bytes must be between"},
      {"url scheme", replace(good, "https://api", "ftp://api"), "url must start with http"},
      {"header value", replace(good, "\"Bearer sk-REPLACE-ME\"", "3"), "must be a text"},
      {"adapter not array", "adapter = 3\n" + HEADER, "[[adapter]] entries"},
      {"runs zero", replace(good, "[gate]\n", "[gate]\nmax_runs = 0\n"),
       "max_runs must be between"},
      {"runs per caller type", replace(good, "[gate]\n", "[gate]\nmax_runs_per_caller = \"2\"\n"),
       "max_runs_per_caller must be an integer"},
      {"run time", replace(good, "[gate]\n", "[gate]\nmax_run_seconds = -5\n"),
       "max_run_seconds must be between"},
      {"end_of_options type",
       replace(good, "args         = [\"-p\"]\n", "end_of_options = \"no\"\n"),
       "end_of_options must be true or false"},
  };
  for (const BadCase& c : cases) {
    const auto r = load_config_text(c.text, "t.toml", env_);
    EXPECT_FALSE(r.ok()) << c.name;
    // All findings are searched, since the good file already brings a warning about its missing
    // directory. The level is compared too, so a warning with the right words does not pass for an
    // error.
    bool found = false;
    for (const auto& f : r.findings)
      found |= f.level == Finding::Level::error && f.text.find(c.finding) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": expected an error containing \"" << c.finding << "\"";
  }
}

TEST_F(ConfigTest, UnknownKeysAndMissingWorkspaceOnlyWarn) {
  const auto r = load_config_text(
      replace(HEADER, "audit_db", "colour = \"red\"\naudit_db") + CLAUDE, "t.toml", env_);
  ASSERT_TRUE(r.ok());
  bool warned = false;
  for (const auto& f : r.findings) warned |= f.text.find("unknown key colour") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(ConfigTest, GateLimitsDefaultToWhatTheGeneratedFileNeverLimited) {
  auto r = load_config_text(HEADER + CLAUDE, "t.toml", env_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config->gate.max_run_seconds, 0) << "no time limit unless one is set";
  EXPECT_TRUE(r.config->adapters[0].end_of_options);
  // The second load sets each value explicitly. The limits are inserted under [gate] and
  // end_of_options just before args, so that each key falls into the table that reads it.
  r = load_config_text(replace(HEADER, "[gate]\n",
                               "[gate]\nmax_runs = 3\nmax_runs_per_caller = 2\n"
                               "max_run_seconds = 600\n") +
                           replace(CLAUDE, "args ", "end_of_options = false\nargs "),
                       "t.toml", env_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config->gate.max_runs, 3);
  EXPECT_EQ(r.config->gate.max_runs_per_caller, 2);
  EXPECT_EQ(r.config->gate.max_run_seconds, 600);
  EXPECT_FALSE(r.config->adapters[0].end_of_options);
}

TEST_F(ConfigTest, PlainWebSocketToAnotherMachineIsWarnedAbout) {
  // The host must be compared as a whole: "127.0.0.1.example" only begins like the loopback
  // address and still needs the warning. The other rows cover a user name before the host, a port
  // after it and the bracketed IPv6 loopback, while wss is never warned about here, even for a
  // remote host.
  struct Case {
    const char* url;
    bool warned;
  } cases[] = {
      {"ws://relay.example/agent/connect", true},     {"ws://10.0.0.5:8787/agent/connect", true},
      {"ws://127.0.0.1.example/agent/connect", true}, {"ws://user@relay.example:80/", true},
      {"wss://relay.example/agent/connect", false},   {"ws://127.0.0.1:8787/agent/connect", false},
      {"ws://localhost:8787/agent/connect", false},   {"ws://[::1]:8787/agent/connect", false},
  };
  for (const Case& c : cases) {
    const auto r = load_config_text(
        replace(HEADER, "wss://tessary.app/agent/connect", c.url) + CLAUDE, "t.toml", env_);
    ASSERT_TRUE(r.ok()) << c.url;
    bool warned = false;
    for (const auto& f : r.findings)
      warned |=
          f.level == Finding::Level::warning && f.text.find("clear text") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << c.url;
  }
}

TEST_F(ConfigTest, MissingFileIsAFinding) {
  const auto r = load_config_file(home_ / "absent.toml", env_);
  ASSERT_FALSE(r.ok());
  // With no findings, at(0) throws and gtest reports a failure, where plain indexing would be
  // undefined behaviour.
  EXPECT_NE(r.findings.at(0).text.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace agent_host
