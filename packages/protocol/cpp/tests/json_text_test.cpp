/*
 * Tests parse_json on malformed text, broken UTF-8, extreme numbers, duplicate keys, lone
 * surrogates and deep nesting.
 */
#include "tessary/protocol/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tessary::protocol {
namespace {

TEST(ParseJson, RefusesMalformedText) {
  // "01" and "[1] 2" fail on what follows a complete value; the last entry holds a raw tab, not an
  // escape.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", ".5", "+1", "\"\\x\"", "\"a",
                           "nul", "[1] 2", "\"\\ud83\"", "{\"a\":1,}", "\"\t\""}) {
    const auto parsed = parse_json(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().message.rfind("malformed JSON at offset ", 0), 0u);
    }
  }
}

TEST(ParseJson, RefusesInvalidUtf8) {
  // In order: a byte that starts no sequence, an overlong '/', an encoded surrogate, a sequence
  // cut short by the quote, and 110000, just past the last code point.
  for (const std::string text :
       {"\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xe4\xb8\"", "\"\xf4\x90\x80\x80\""}) {
    EXPECT_FALSE(parse_json(text));
  }
}

TEST(ParseJson, NumbersBeyondDoubleRangeBehaveAsInTheClient) {
  EXPECT_TRUE(std::isinf(parse_json("1e400")->get<double>()));
  EXPECT_LT(parse_json("-12.5e400")->get<double>(), 0);
  EXPECT_TRUE(std::isinf(parse_json("-12.5e400")->get<double>()));
  EXPECT_EQ(parse_json("1e-400")->get<double>(), 0.0);
  // signbit is needed because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(parse_json("-0.001e-400")->get<double>()));
  EXPECT_EQ(parse_json("0e99999")->get<double>(), 0.0);
  // The exponent overflows a signed 64-bit integer, so it must be clamped while it is read.
  EXPECT_TRUE(std::isinf(parse_json("0.000001e99999999999999999999")->get<double>()));
}

TEST(ParseJson, LastDuplicateKeyWins) { EXPECT_EQ((*parse_json(R"({"a":1,"a":2})"))["a"], 2); }

TEST(ParseJson, KeepsLoneSurrogatesAsThreeByteUnits) {
  EXPECT_EQ(parse_json(R"("\ud800")")->get<std::string>(), "\xed\xa0\x80");
  EXPECT_EQ(parse_json(R"("\ud83d\ude00")")->get<std::string>(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_json(R"("\ud800\u0041")")->get<std::string>(),
            "\xed\xa0\x80"
            "A");
}

TEST(ParseJson, LimitsNesting) {
  // Exactly kMaxJsonDepth arrays, the innermost empty; one more pair of brackets must fail.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  const std::string deep = "[" + ok + "]";
  EXPECT_FALSE(parse_json(deep));
  EXPECT_FALSE(parse_json(std::string(100000, '{')));
}

}  // namespace
}  // namespace tessary::protocol
