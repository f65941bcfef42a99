#include "util/validation.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

using namespace tessary;

TEST(Handle, FollowsTheClientRule) {
  struct Case {
    const char* handle;
    std::optional<std::string> error;
  } cases[] = {
      {"abcde", "用户名长度必须 6-20 字符"},
      {"abcdefghijklmnopqrstu", "用户名长度必须 6-20 字符"},
      {"1abcdef", "必须以字母开头"},
      {"abc.def", "仅允许字母 / 数字 / 下划线 / 短横线"},
      {"a_-bc1", std::nullopt},
      {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd",
       "必须以字母开头"},
      {"abcde\xf0\x9f\x98\x80", "仅允许字母 / 数字 / 下划线 / 短横线"},
      {"abcd' OR 1=1--", "仅允许字母 / 数字 / 下划线 / 短横线"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate::handle(c.handle), c.error) << c.handle;
}

TEST(Password, NeedsEightCharactersWithLetterAndDigit) {
  EXPECT_FALSE(validate::password("abcdefg1"));
  EXPECT_TRUE(validate::password("abcdefgh"));
  EXPECT_TRUE(validate::password("12345678"));
  EXPECT_TRUE(validate::password("abc1"));
  EXPECT_TRUE(validate::password(std::string(2000, 'a') + "1"));
}

TEST(Email, AcceptsPlainAddressesOnly) {
  EXPECT_FALSE(validate::email("a@b.co"));
  for (const char* bad :
       {"", "a", "a@b", "@b.co", "a@@b.co", "a b@c.de", "a@.co", "a@b.", "a@b@c.de"}) {
    EXPECT_TRUE(validate::email(bad)) << bad;
  }
}

TEST(WireId, RefusesEmptyLongAndControlCharacters) {
  EXPECT_TRUE(validate::wire_id("ai-pair"));
  EXPECT_TRUE(validate::wire_id("\xe6\x88\xbf\xe9\x97\xb4"));
  EXPECT_FALSE(validate::wire_id(""));
  EXPECT_FALSE(validate::wire_id(std::string(129, 'a')));
  EXPECT_FALSE(validate::wire_id("a\nb"));
  EXPECT_FALSE(validate::wire_id("\xff"));
}

TEST(AnonymousDeviceId, RefusesWhatCouldPassForAnotherId) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"bob", true},
      {"dev-a", true},
      {"device_7f3a", true},
      {"\xe5\xb0\x8f\xe6\x98\x8e", true},  // letters of any script
      {"user_x", true},
      {"usr", true},
      {"USR_abc", false},
      {"Usr_abc", false},
      {"uSR_", false},
      {" usr_abc", false},
      {"\xe2\x80\x8busr_abc", false},  // zero-width space first
      // Compatibility forms that read as "usr_"
      {"\xef\xbd\x95\xef\xbd\x93\xef\xbd\x92\xef\xbc\xbfx", false},  // full-width ｕｓｒ＿
      {"\xef\xbc\xb5\xef\xbc\xb3\xef\xbc\xb2_abc", false},  // full-width ＵＳＲ, ASCII _
      {"u\xef\xbd\x93r_abc", false},                        // one full-width letter
      {"\xf0\x9d\x90\xae\xf0\x9d\x90\xac\xf0\x9d\x90\xab_x", false},  // mathematical bold usr
      {"\xe2\x93\xa4\xe2\x93\xa2\xe2\x93\xa1_x", false},              // circled ⓤⓢⓡ
      {"u\xc5\xbfr_x", false},                                        // long s
      {"\xe1\xb5\x98\xcb\xa2\xca\xb3_x", false},                      // modifier ᵘˢʳ
      {"usr\xef\xb9\x8dx", false},                                    // dashed low line
      {"\xef\xbd\x95\xef\xbd\x93\xef\xbd\x92", true},  // ｕｓｒ without the low line
      {"\xef\xbd\x82\xef\xbd\x8f\xef\xbd\x82", true},  // full-width ｂｏｂ
      {"us\xef\xbd\x92-x", true},                      // a hyphen, not a low line
      {"Alice Smith", false},
      {"bob\t", false},
      {"bob\xc2\xa0", false},          // no-break space
      {"b\xc2\xadob", false},          // soft hyphen
      {"bob\xe2\x80\x8d", false},      // zero-width joiner
      {"bob\xef\xbb\xbf", false},      // byte order mark
      {"bob\xe3\x80\x80", false},      // ideographic space
      {"bob\xf3\xa0\x80\x81", false},  // a tag character
      {"bob\xc2\x85", false},          // a C1 control
      {"", false},
      // The relay's and agent hosts' names in envelopes.
      {"relay", false},
      {"Relay", false},
      {"agent:host", false},
      {"AGENT:", false},
      {"relayer", true},
      {"agent", true},
      {"my-agent:x", true},
      {"\xef\xbd\x92\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x81\xef\xbd\x99",
       false},                        // full-width ｒｅｌａｙ
      {"agent\xef\xbc\x9ax", false},  // full-width colon
      // Look-alikes that only Unicode's confusable data knows.
      {"reℓay", false},          // script small l
      {"rℯlay", false},          // script small e
      {"ʳᵉˡᵃʸ", false},          // modifier letters
      {"agent﹕claude", false},  // small colon
      {"agent︓claude", false},  // vertical colon
      {"agent∶claude", false},   // ratio
      {"agent꞉claude", false},   // modifier letter colon
      {"aℊent:claude", false},   // script small g
      {"ᵃᵍᵉⁿᵗ:claude", false},   // modifier letters
      {"rеlay", false},          // Cyrillic е
      {"reIay", false},          // capital I for l
      {"ReIay", false},          // and a capital first letter
      {"uѕr_x", false},          // Cyrillic ѕ
      {"agent;claude", true},    // a semicolon is not a colon
      {"relays", true},
      {"αλφα", true},  // another script
  };
  for (const auto& c : cases) EXPECT_EQ(validate::anonymous_device_id(c.id), c.ok) << c.id;
}

TEST(Pubkey, MustBe32BytesOfStandardBase64) {
  EXPECT_TRUE(validate::ed25519_pubkey_b64(text::base64_encode(std::string(32, '\x7f'))));
  EXPECT_FALSE(validate::ed25519_pubkey_b64(text::base64_encode(std::string(31, 'a'))));
  EXPECT_FALSE(validate::ed25519_pubkey_b64(text::base64_encode(std::string(33, 'a'))));
  EXPECT_FALSE(validate::ed25519_pubkey_b64(std::string(44, '!')));
}

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(0);  // CRC not checked
}

std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5)) + chunk("IDAT", "xx") +
         chunk("IEND", "");
}

}  // namespace

TEST(Png, ChecksStructureNotJustTheSignature) {
  EXPECT_TRUE(validate::png(png(64, 64)));
  EXPECT_FALSE(validate::png(png(0, 64)));
  EXPECT_FALSE(validate::png(png(5000, 64)));
  EXPECT_FALSE(validate::png(png(64, 64) + "trailing"));
  auto truncated = png(64, 64);
  truncated.resize(truncated.size() - 6);
  EXPECT_FALSE(validate::png(truncated));
  EXPECT_FALSE(validate::png(std::string("\x89PNG\r\n\x1a\n", 8) + "<script>alert(1)</script>"));
  EXPECT_FALSE(validate::png("GIF89a"));
}
