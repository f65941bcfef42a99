/*
 * Checks that streamed model replies are reduced to their text however the bytes are cut into
 * chunks. The format tests hand a whole stream to expect_any_split, which feeds it in three parts
 * to a fresh StreamDecoder and compares the joined pieces and the ended state. The other tests
 * cover a single decoder's handling of service errors and the path lookup that finds the text in a
 * JSON document.
 */
#include "stream_decoder.h"

#include <gtest/gtest.h>

namespace agent_host {
namespace {

// Feeds `bytes` split at every pair of cut points, so every chunk boundary is exercised,
// and expects the same pieces each time.
void expect_any_split(StreamFormat format, const std::string& path, const std::string& bytes,
                      const std::string& joined, bool ended) {
  for (size_t a = 0; a <= bytes.size(); ++a) {
    // a takes every position and b moves on from it in steps of 7, which limits the number of
    // runs. At b == a the middle part is empty, so an empty feed is covered too, and cuts also
    // fall inside multi-byte characters.
    for (size_t b = a; b <= bytes.size(); b += 7) {
      StreamDecoder d(format, path);
      std::string text;
      for (auto part : {bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)})
        for (auto& piece : d.feed(part)) text += piece;
      // Text that comes out only when the stream is closed counts as well.
      for (auto& piece : d.finish()) text += piece;
      ASSERT_EQ(text, joined) << "cut at " << a << " and " << b;
      ASSERT_EQ(d.ended(), ended);
    }
  }
}

TEST(StreamDecoder, OpenAiSseAnyChunking) {
  // The events end in CRLF, LF and bare CR by turns. The comment line and the delta with only a
  // role add no text, and the content after [DONE] has to be ignored.
  const std::string bytes =
      ": keep-alive\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\", world\\n\"}}]}\r\r"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n\n";
  expect_any_split(StreamFormat::openai_sse, "choices.0.delta.content", bytes, "你好, world\n",
                   true);
}

TEST(StreamDecoder, AnthropicSseSkipsOtherEventsAndEndsAtMessageStop) {
  const std::string bytes =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"Hi\"}}\n\n"
      "event: ping\ndata: {\"type\": \"ping\"}\n\n"
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\" there\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  expect_any_split(StreamFormat::anthropic_sse, "delta.text", bytes, "Hi there", true);
}

TEST(StreamDecoder, NdjsonWithoutFinalNewline) {
  // The object with "done":true ends the stream, so the unterminated last line adds nothing. The
  // blank line between objects is skipped.
  const std::string bytes =
      "{\"response\":\"a\",\"done\":false}\n\n{\"response\":\"bc\",\"done\":false}\r\n"
      "{\"response\":\"\",\"done\":true}\n{\"response\":\"after the end\"}";
  expect_any_split(StreamFormat::ndjson, "response", bytes, "abc", true);
}

TEST(StreamDecoder, MultiLineDataAndServiceErrors) {
  StreamDecoder d(StreamFormat::openai_sse, "t");
  // The two data lines of the first event join with a line feed into {"t":\n"x"}, which is valid
  // JSON. The second event carries an error object, so it gives no text.
  auto out = d.feed("data: {\"t\":\ndata: \"x\"}\n\ndata: {\"error\":{\"message\":\"quota\"}}\n\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "x");
  ASSERT_TRUE(d.service_error());
  EXPECT_EQ(*d.service_error(), "quota");
  // A service error is reported separately and does not count as the regular end of the stream.
  EXPECT_FALSE(d.ended());
  EXPECT_TRUE(d.feed("data: not json\n\n").empty());
}

TEST(StreamDecoder, PathsIndexListsAndRefuseMismatches) {
  const auto doc = nlohmann::json::parse(R"({"a":[{"b":"x"},{"b":2}],"c":{"0":"key"}})");
  EXPECT_EQ(text_at_path(doc, "a.0.b"), "x");
  // A number in a path is an index in a list but a plain key in an object.
  EXPECT_EQ(text_at_path(doc, "c.0"), "key");
  // a.1.b holds the number 2, and only strings count as text. The paths below fail on an index
  // past the end, a word used as an index and a negative index.
  EXPECT_FALSE(text_at_path(doc, "a.1.b"));
  EXPECT_FALSE(text_at_path(doc, "a.2.b"));
  EXPECT_FALSE(text_at_path(doc, "a.x"));
  EXPECT_FALSE(text_at_path(doc, "a.-1.b"));
}

}  // namespace
}  // namespace agent_host
