/*
 * Runs the percent, query, path, base64 and UTF-8 length helpers over literal inputs, setting
 * malformed text beside valid text. The decoders and the length count answer bad input with an
 * empty result, not a partial one, so a refusal stays distinct from a valid empty value.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace tessary::text;

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    const char* in;
    bool plus_is_space;
    // The "%00" row builds its string with an explicit length, since a bare literal would end at
    // the NUL and expect nothing.
    std::optional<std::string> out;
  } cases[] = {
      {"a%2Bb%2F%3D", false, "a+b/="},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%e4%bd%a0", false, "\xe4\xbd\xa0"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"ab%", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%00", false, std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

TEST(ParseQuery, KeepsFirstValueAndDecodes) {
  auto q = parse_query("room=a%20b&device=usr_1&room=other&since=5&flag");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["room"], "a b");
  EXPECT_EQ((*q)["device"], "usr_1");
  EXPECT_EQ((*q)["since"], "5");
  EXPECT_EQ((*q)["flag"], "");
  // One broken escape refuses the whole query, not just its own pair.
  EXPECT_FALSE(parse_query("a=%G0"));
}

TEST(PathSegments, DecodesEachSegmentSeparately) {
  // Splitting must come before decoding: the %2F becomes a slash inside the last segment instead
  // of starting a fifth.
  auto s = path_segments("/auth/me/pubkey/ab%2Bc%2F%3D");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<std::string>{"auth", "me", "pubkey", "ab+c/="}));
  EXPECT_FALSE(path_segments("no-slash"));
  EXPECT_FALSE(path_segments("/bad%"));
}

TEST(Base64, StandardAndUrlForms) {
  // The bits of fb ff group into 62, 63 and 60, so the sample hits both digits on which the two
  // alphabets differ.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_decode("+/8="), "\xfb\xff");
  EXPECT_FALSE(base64_decode("+/8"));   // padding required
  EXPECT_FALSE(base64_decode("-_8="));  // url alphabet refused
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(base64url_decode("-_8="), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Utf8Length, CountsCodePointsAndRefusesInvalidText) {
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("\xe4\xbd\xa0\xe5\xa5\xbd"), 2u);
  EXPECT_EQ(utf8_length("\xf0\x9f\x98\x80"), 1u);  // emoji outside the BMP counts once
  EXPECT_FALSE(utf8_length("\xc0\xaf"));           // overlong "/"
  EXPECT_FALSE(utf8_length("\xed\xa0\x80"));       // surrogate
  EXPECT_FALSE(utf8_length("\xe4\xbd"));           // cut short
}
