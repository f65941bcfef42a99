#include <gtest/gtest.h>

#include <map>

#include "settings.hpp"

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

TEST(SmtpSettings, ARelayFromFlagsOrEnvironment) {
  auto flags = std::get<Settings>(parse({"--smtp-url", "smtp://mail.example.org:587", "--smtp-user",
                                         "relay", "--mail-from", "Tessary <noreply@example.org>"},
                                        {{"TESSARY_SMTP_PASSWORD", "hunter2"}}));
  EXPECT_EQ(flags.smtp_url, "smtp://mail.example.org:587");
  EXPECT_EQ(flags.smtp_user, "relay");
  EXPECT_EQ(flags.smtp_password, "hunter2");
  EXPECT_FALSE(flags.smtp_insecure);

  auto env = std::get<Settings>(parse({}, {{"TESSARY_SMTP_URL", "smtp://127.0.0.1:2525"},
                                           {"TESSARY_SMTP_INSECURE", "1"},
                                           {"TESSARY_MAIL_FROM", "noreply@example.org"}}));
  EXPECT_TRUE(env.smtp_insecure);
  EXPECT_EQ(env.smtp_password, std::nullopt);
  EXPECT_TRUE(std::get<Settings>(parse({"--smtp-url", "smtp://[::1]:25", "--smtp-insecure",
                                        "--mail-from", "a@example.org"}))
                  .smtp_insecure);
}

TEST(SmtpSettings, RefusesWhatWouldLeakOrCannotWork) {
  struct Case {
    std::vector<const char*> args;
    std::map<std::string, std::string> env;
    const char* error;
  } cases[] = {
      {{"--smtp-password", "hunter2"},
       {},
       "--smtp-password is not accepted: give --smtp-password-file or TESSARY_SMTP_PASSWORD"},
      {{"--smtp-password=hunter2"},
       {},
       "--smtp-password is not accepted: give --smtp-password-file or TESSARY_SMTP_PASSWORD"},
      {{"--smtp-url", "http://user:hunter2@mail.example.org"},
       {},
       "invalid value for --smtp-url: expected smtp://HOST[:PORT] or smtps://HOST[:PORT]"},
      {{"--smtp-url", "smtp://mail.example.org"}, {}, "--smtp-url needs --mail-from"},
      {{"--smtp-url", "smtp://mail.example.org", "--mail-from", "Tessary <noreply>"},
       {},
       "invalid value for --mail-from: Tessary <noreply>"},
      {{"--smtp-url", "smtp://mail.example.org", "--mail-from", "a@example.org",
        "--smtp-password-file", "/etc/tessary/smtp"},
       {},
       "an SMTP password needs --smtp-user"},
      {{"--smtp-url", "smtp://mail.example.org", "--mail-from", "a@example.org", "--smtp-user", "u",
        "--smtp-password-file", "/etc/tessary/smtp"},
       {{"TESSARY_SMTP_PASSWORD", "hunter2"}},
       "give the SMTP password once: --smtp-password-file or TESSARY_SMTP_PASSWORD"},
      {{"--smtp-url", "smtp://mail.example.org:25", "--mail-from", "a@example.org",
        "--smtp-insecure"},
       {},
       "--smtp-insecure is for a relay on this machine only"},
      {{"--smtp-url", "smtp://127.0.0.1.evil.example:25", "--mail-from", "a@example.org",
        "--smtp-insecure"},
       {},
       "--smtp-insecure is for a relay on this machine only"},
      {{"--smtp-url", "smtps://127.0.0.1:465", "--mail-from", "a@example.org", "--smtp-insecure"},
       {},
       "--smtp-insecure applies to smtp:// only"},
      {{"--smtp-user", "u"},
       {},
       "--smtp-user, --smtp-password-file and --smtp-insecure need --smtp-url"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args, c.env);
    auto* error = std::get_if<SettingsError>(&parsed);
    ASSERT_NE(error, nullptr) << c.error;
    EXPECT_EQ(error->message, c.error);
  }
}
