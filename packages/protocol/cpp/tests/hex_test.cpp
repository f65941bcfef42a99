/*
 * Tests hex_to_bytes and bytes_to_hex on a round trip, empty input and malformed text.
 */
#include "tessary/protocol/hex.hpp"

#include <gtest/gtest.h>

namespace tessary::protocol {
namespace {

TEST(Hex, RoundTripsAndAcceptsBothCases) {
  // 7f and a0 would come out as f7 and 0a if the nibbles were swapped.
  const auto lower = hex_to_bytes("00ff7fa0");
  const auto upper = hex_to_bytes("00FF7FA0");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, (std::vector<std::uint8_t>{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(bytes_to_hex(*upper), "00ff7fa0");
}

TEST(Hex, EmptyTextGivesNoBytes) {
  const auto bytes = hex_to_bytes("");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  EXPECT_EQ(bytes_to_hex({}), "");
}

TEST(Hex, RefusesOddLengthAndNonHexDigits) {
  EXPECT_EQ(hex_to_bytes("abc").error().message, "odd hex length");
  EXPECT_EQ(hex_to_bytes("zz").error().message, "invalid hex digit");
  // Only the second digit is bad, so both halves of a pair must be checked.
  EXPECT_EQ(hex_to_bytes("0g").error().message, "invalid hex digit");
}

}  // namespace
}  // namespace tessary::protocol
