#include "relay/json_scan.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace tessary::relay;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

std::pair<JsonText, Members> scan(std::string_view text) {
  Members members;
  auto shape = scan_json(text, [&](std::string_view key, std::string_view value) {
    members.emplace_back(std::string(key), std::string(value));
  });
  return {shape, members};
}

}  // namespace

TEST(JsonScan, ValidatesOneCompleteText) {
  struct Case {
    std::string text;
    JsonText shape;
  } cases[] = {
      {R"({})", JsonText::object},
      {" \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n", JsonText::object},
      {"\xEF\xBB\xBF{}", JsonText::object},  // a byte order mark may lead
      {R"([])", JsonText::other},
      {R"("x")", JsonText::other},
      {"true", JsonText::other},
      {"false", JsonText::other},
      {"null", JsonText::other},
      {"0", JsonText::other},
      {"-0.5e-3", JsonText::other},
      {"12E+2", JsonText::other},
      {"1.7976931348623157e308", JsonText::other},  // the largest double
      {"1e-400", JsonText::other},                  // too small is zero, not an error
      {"0e99999999999999999999", JsonText::other},
      {"-" + std::string(308, '9'), JsonText::other},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", JsonText::other},
      {"\"\xe4\xbd\xa0\xf0\x9f\x98\x80\x7f\"", JsonText::other},

      {"", JsonText::invalid},
      {"  ", JsonText::invalid},
      {"\xEF\xBB{}", JsonText::invalid},
      {"{} {}", JsonText::invalid},
      {"{}x", JsonText::invalid},
      {std::string("{}\0", 3), JsonText::invalid},
      {"{", JsonText::invalid},
      {"[1,]", JsonText::invalid},
      {R"({"a":1,})", JsonText::invalid},
      {R"({"a" 1})", JsonText::invalid},
      {R"({a:1})", JsonText::invalid},
      {R"({"a":1]})", JsonText::invalid},
      {"[}", JsonText::invalid},
      {"[1 2]", JsonText::invalid},
      {"tru", JsonText::invalid},
      {"nul", JsonText::invalid},
      {"True", JsonText::invalid},
      {"01", JsonText::invalid},
      {"1.", JsonText::invalid},
      {".5", JsonText::invalid},
      {"+1", JsonText::invalid},
      {"-", JsonText::invalid},
      {"1e", JsonText::invalid},
      {"1e+", JsonText::invalid},
      {"0x10", JsonText::invalid},
      {"1e309", JsonText::invalid},  // past the largest double
      {"1.8e308", JsonText::invalid},
      {std::string(309, '9'), JsonText::invalid},
      {"\"abc", JsonText::invalid},
      {"\"a\tb\"", JsonText::invalid},  // control characters must be escaped
      {R"("\x")", JsonText::invalid},
      {R"("\u12")", JsonText::invalid},
      {R"("\uD83D")", JsonText::invalid},  // a high surrogate alone
      {R"("\uD83Dx\uDE00")", JsonText::invalid},
      {R"("\uD83D\u0041")", JsonText::invalid},
      {R"("\uDE00")", JsonText::invalid},           // a low surrogate alone
      {"\"\xc0\xaf\"", JsonText::invalid},          // overlong
      {"\"\xed\xa0\x80\"", JsonText::invalid},      // a surrogate written in UTF-8
      {"\"\xf4\x90\x80\x80\"", JsonText::invalid},  // past U+10FFFF
      {"\"\xe4\xbd\"", JsonText::invalid},          // cut short
      {"\"\x80\"", JsonText::invalid},
      {"\"\xff\"", JsonText::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.text).first, c.shape) << c.text;
}

TEST(JsonScan, LongStringsAreCheckedPastTheFastPath) {
  // Bytes that need a look placed at every offset of the eight-byte steps.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string body(40, 'A');
    for (const auto& [inject, shape] : std::vector<std::pair<std::string, JsonText>>{
             {"\x01", JsonText::invalid},
             {"\xff", JsonText::invalid},
             {"\"", JsonText::invalid},
             {"\\n", JsonText::other},
             {"\xc3\xa9", JsonText::other},
         }) {
      std::string s = "\"" + body.substr(0, at) + inject + body.substr(at) + "\"";
      EXPECT_EQ(scan(s).first, shape) << at << " " << inject;
    }
  }
}

TEST(JsonScan, ReportsTopLevelMembersAsExactSpans) {
  auto [shape, members] =
      scan(R"({ "a" : 1.50 , "b":{"a":2,"c":[3, {"d":"}"}]} ,"c" : "x\ny"  ,"e":[ ] })");
  EXPECT_EQ(shape, JsonText::object);
  EXPECT_EQ(members, (Members{{"a", "1.50"},
                              {"b", R"({"a":2,"c":[3, {"d":"}"}]})"},
                              {"c", R"("x\ny")"},
                              {"e", "[ ]"}}));

  EXPECT_TRUE(scan(R"([{"a":1}])").second.empty());
  EXPECT_TRUE(scan(R"({})").second.empty());
}

TEST(JsonScan, KeysAreDecoded) {
  auto [shape, members] = scan(R"({"\u006bind":1,"a\"b":2,"\uD83D\uDE00":3,"":4})");
  EXPECT_EQ(shape, JsonText::object);
  EXPECT_EQ(members, (Members{{"kind", "1"}, {"a\"b", "2"}, {"\xf0\x9f\x98\x80", "3"}, {"", "4"}}));
}

TEST(JsonScan, TheLastDuplicateWins) {
  auto picked = json_members<2>(R"({"kind":"chat","x":1,"kind":"presence"})", {"kind", "y"});
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[0], R"("presence")");
  EXPECT_EQ((*picked)[1], std::nullopt);

  EXPECT_EQ(json_members<1>(R"({"kind":"chat",)", {"kind"}), std::nullopt);
  EXPECT_EQ(json_members<1>(R"(["kind"])", {"kind"}), std::nullopt);
}

TEST(JsonScan, SurvivesDeepNesting) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string deep = R"({"k":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto picked = json_members<1>(deep, {"k"});
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)[0]->size(), 2 * kDepth);

  std::string unbalanced =
      "{\"k\":" + std::string(kDepth, '[') + std::string(kDepth - 1, ']') + "}";
  EXPECT_EQ(scan(unbalanced).first, JsonText::invalid);
}

TEST(JsonString, DecodesOneStringValue) {
  struct Case {
    std::string value;
    std::optional<std::string> text;
  } cases[] = {
      {R"("pr\u0065sence")", "presence"},
      {R"("")", ""},
      {R"("a\\b\/c\"d\te")", "a\\b/c\"d\te"},
      {R"("\u00e9\u4f60\ud83d\ude00")", "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("a" )", std::nullopt},
      {R"("a"")", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {R"("\uDE00")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.value), c.text) << c.value;
}

TEST(JsonScan, BrowserGrammarTakesWhatJsonParseTakes) {
  // JSON.parse reads these; the JSON library refuses them.
  for (std::string text : {R"({"a":"\ud800"})", R"({"a":"\udc00x"})", R"({"a":"\ud800\u0041"})",
                           R"({"a":1e400})", R"({"a":-1e99999999999999999999})"}) {
    EXPECT_EQ(scan_json(text, [](auto, auto) {}), JsonText::invalid) << text;
    EXPECT_EQ(scan_json(
                  text, [](auto, auto) {}, JsonGrammar::browser),
              JsonText::object)
        << text;
  }
  // Everything else stays refused.
  for (std::string text : {R"({"a":"\u12"})", R"({"a":01})", R"({"a":1e})", "{\"a\":\"\x01\"}"}) {
    EXPECT_EQ(scan_json(
                  text, [](auto, auto) {}, JsonGrammar::browser),
              JsonText::invalid)
        << text;
  }
  EXPECT_EQ(json_string(R"("\ud800x\uDE00")", JsonGrammar::browser), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}
