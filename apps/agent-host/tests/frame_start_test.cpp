/*
 * Runs json_object_text over a shared table of prefixes: each is put before one fixed object, and
 * the result must be exactly that object or nothing, as the row's flag says.
 */
#include "frame_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace agent_host {
namespace {

// The table every reader of room frames shares: what may come before a frame's object.
nlohmann::json frame_start_cases() {
  const auto path = std::filesystem::path(__FILE__).parent_path() /
                    "../../../packages/protocol/vectors/frame-start.json";
  std::ifstream in(path);
  return nlohmann::json::parse(in).at("cases");
}

TEST(JsonObjectText, SkipsWhatTheSharedTableSaysAndNothingElse) {
  const auto cases = frame_start_cases();
  // With an empty table the loop would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  const std::string object = R"({"kind":"terminal-input"})";
  for (const auto& c : cases) {
    // The result is a string_view, so the joined text is kept in a named variable until the
    // comparison is done.
    const std::string frame = c.at("prefix").get<std::string>() + object;
    const auto text = json_object_text(frame);
    if (c.at("object").get<bool>())
      EXPECT_EQ(text, std::optional<std::string_view>(object)) << c.at("name").get<std::string>();
    else
      EXPECT_EQ(text, std::nullopt) << c.at("name").get<std::string>();
  }
}

}  // namespace
}  // namespace agent_host
