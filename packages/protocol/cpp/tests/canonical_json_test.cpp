/*
 * Checks canonical_json and number_to_string on values built in memory, including some that JSON
 * text can't express, such as NaN and binary data. Exact strings pin both the output and the error
 * messages.
 */
#include "tessary/protocol/canonical_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tessary::protocol {
namespace {

using nlohmann::json;

TEST(CanonicalJson, FailsOnNonFiniteNumbersAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The bad number sits at the top, in an array and two objects deep, so the check has to recurse.
  for (const json& value : {json(nan), json::array({1, inf}), json{{"a", {{"b", -inf}}}}}) {
    EXPECT_EQ(canonical_json(value).error().message, "non-finite number");
  }
}

TEST(CanonicalJson, FailsOnBinaryValues) {
  EXPECT_EQ(canonical_json(json::binary({1, 2})).error().message, "unsupported value type: binary");
}

TEST(CanonicalJson, FailsOnInvalidUtf8InStringsAndKeys) {
  EXPECT_EQ(canonical_json(json("\xff")).error().message, "invalid UTF-8 in string");
  EXPECT_EQ(canonical_json(json{{"\xc3", 1}}).error().message, "invalid UTF-8 in string");
}

TEST(CanonicalJson, IntegersAreWrittenAsTheDoubleTheyBecome) {
  // 2^60 is 1152921504606846976; the shortest digits that identify the double are
  // 1152921504606847, padded with zeros.
  EXPECT_EQ(*canonical_json(json(std::uint64_t{1} << 60)), "1152921504606847000");
  EXPECT_EQ(*canonical_json(json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854776000");
  // 2^53 + 1 has no double of its own and rounds to the even neighbour, 2^53.
  EXPECT_EQ(*canonical_json(json(std::uint64_t{9007199254740993})), "9007199254740992");
}

TEST(CanonicalJson, SurrogateHalvesInARowFormOneCharacter) {
  // The input encodes d83d and de00 as three bytes each; together they are U+1F600.
  EXPECT_EQ(*canonical_json(json("\xed\xa0\xbd\xed\xb8\x80")), "\"\xf0\x9f\x98\x80\"");
}

TEST(NumberToString, FollowsTheEcmascriptLayout) {
  // 1e20 and 1e21, and 1e-6 and 1e-7, lie on either side of the switches between plain and
  // exponent notation.
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {-0.0, "0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(number_to_string(value), text) << text;
}

}  // namespace
}  // namespace tessary::protocol
