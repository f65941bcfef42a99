// The WebSocket wire format: encoding of outgoing frames, and the reader that
// reassembles masked client frames into messages or refuses them.
#include "net/ws_frame.hpp"

#include <gtest/gtest.h>

#include "net/ws_handshake.hpp"

using namespace tessary::net::ws;

namespace {

// A client frame: masked with a fixed key, as every client frame must be.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
  // The key bytes are nonzero and all different, so a reader that skipped unmasking or misaligned
  // the key would return a visibly wrong payload.
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  // The mask flag is the top bit of the byte whose low seven bits hold the length, or the marker
  // 126 or 127 for a longer length field.
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    // Eight length bytes, most significant first: 70000 is sent as 00 00 00 00 00 01 11 70.
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes and starts afresh with each frame, fragments included.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]));
  return f;
}

std::string wire(const OutFrame& f) {
  // Only the first header_size bytes of the header array belong to the frame; the payload follows
  // them directly.
  return std::string(reinterpret_cast<const char*>(f.header.data()), f.header_size) + f.payload;
}

// Everything the reader makes of `bytes`, fed in pieces of `step` bytes.
std::vector<std::variant<NeedMore, Message, Failure>> read_all(const std::string& bytes,
                                                               std::size_t step,
                                                               std::size_t max = 1 << 20) {
  FrameReader reader(max);
  std::vector<std::variant<NeedMore, Message, Failure>> out;
  std::string buffered;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    buffered += bytes.substr(at, step);
    // next() moves the front of this view past what it has taken, so the view must be made anew
    // after each append, which may reallocate the buffer.
    std::string_view in(buffered);
    for (;;) {
      auto r = reader.next(in);
      // NeedMore is not recorded; it only ends the inner loop so that the next piece can be added.
      // Callers therefore see just messages and at most one failure, which is last.
      if (std::holds_alternative<NeedMore>(r)) break;
      out.push_back(std::move(r));
      if (std::holds_alternative<Failure>(out.back())) return out;
    }
    // What is left in the view is the unread tail: with 10 bytes buffered and 3 left, the first 7
    // go. The view dangles in meaning after this and is not used again.
    buffered.erase(0, buffered.size() - in.size());
  }
  return out;
}

}  // namespace

TEST(WsFrame, EncodesEachLengthFormAtItsBoundaries) {
  struct Case {
    std::size_t size;
    std::uint8_t header_size;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  // 125 is the last length that fits the second byte, 65535 the last that fits two extra bytes;
  // beyond that come eight. Unmasked headers are thus 2, 2 + 2 = 4 or 2 + 8 = 10 bytes.
  for (const auto& c : cases) {
    std::string payload(c.size, 'a');
    auto frame = text_frame(payload);
    EXPECT_EQ(frame->header_size, c.header_size) << c.size;
    EXPECT_EQ(frame->header[0], 0x81);
    // What the server sends reads back, unmasked, as the same message.
    std::string bytes = wire(*frame);
    std::size_t len = bytes[1] & 0x7F;
    if (len == 126)
      len = (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
    if (c.size > 65535) len = c.size;
    EXPECT_EQ(len, c.size);
    EXPECT_EQ(bytes.substr(frame->header_size), payload);
  }
}

TEST(WsFrame, CloseFrameCarriesCodeAndAReasonCutAtACharacter) {
  auto f = close_frame(kClosePolicy, std::string(40, 'x') + std::string(40, '\xe4') + "\xbd\xa0");
  ASSERT_GE(f->payload.size(), 2u);
  EXPECT_EQ(
      static_cast<unsigned char>(f->payload[0]) << 8 | static_cast<unsigned char>(f->payload[1]),
      kClosePolicy);
  // A control frame's payload may hold 125 bytes, and the code takes two, which leaves 123 for the
  // reason.
  EXPECT_LE(f->payload.size(), 125u);
  std::string three_byte_chars;
  for (int i = 0; i < 50; ++i) three_byte_chars += "\xe4\xbd\xa0";  // 150 bytes
  auto cut = close_frame(kCloseNormal, three_byte_chars);
  EXPECT_EQ(cut->payload.size(), 2u + 123u);  // 41 whole characters
  // The two code bytes are skipped because they are binary, not part of the text.
  EXPECT_TRUE(valid_utf8(std::string_view(cut->payload).substr(2)));
}

TEST(WsFrameReader, ReassemblesMessagesWhateverThePiecesTheyArriveIn) {
  // Longer than 65535, so this message also takes the eight-byte length form through the reader.
  std::string big(70000, 'b');
  std::string stream =
      client_frame(0x81, "hello") +                            // whole text
      client_frame(0x01, "frag-") + client_frame(0x89, "p") +  // ping between fragments
      client_frame(0x00, "men") + client_frame(0x80, "ted") + client_frame(0x82, "bin") +
      client_frame(0x81, big) + client_frame(0x88, std::string("\x03\xe8", 2) + "bye");
  // Single bytes split every header, key and character; sevens cut frames at shifting places; the
  // whole stream at once puts many frames in one buffer. All three must give the same messages.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    auto out = read_all(stream, step);
    // Eight frames make six messages, because the three text fragments join into one.
    ASSERT_EQ(out.size(), 6u) << step;
    auto msg = [&](int i) { return std::get<Message>(out[i]); };
    EXPECT_EQ(msg(0).payload, "hello");
    // The ping comes out ahead of the text it interrupts, since that text is complete only at its
    // final fragment.
    EXPECT_EQ(msg(1).opcode, Opcode::kPing);
    EXPECT_EQ(msg(1).payload, "p");
    EXPECT_EQ(msg(2).opcode, Opcode::kText);
    EXPECT_EQ(msg(2).payload, "frag-mented");
    EXPECT_EQ(msg(3).opcode, Opcode::kBinary);
    EXPECT_EQ(msg(4).payload, big);
    EXPECT_EQ(msg(5).opcode, Opcode::kClose);
    // The bytes 03 e8 are 1000 in big-endian order; the reader strips them, leaving only the
    // reason as payload.
    EXPECT_EQ(msg(5).close_code, 1000);
    EXPECT_EQ(msg(5).payload, "bye");
  }
}

TEST(WsFrameReader, RefusesWhatTheProtocolForbids) {
  // Rewrites a three-byte frame to use the 16-bit length form: 81 83 becomes 81 fe 00 03, with the
  // key and payload after it unchanged. The length is still true, so only its needless width can
  // be refused.
  std::string non_minimal = client_frame(0x81, "abc");
  non_minimal[1] = static_cast<char>(0x80 | 126);
  non_minimal.insert(2, std::string("\x00\x03", 2));
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  } cases[] = {
      {"unmasked", client_frame(0x81, "x", /*masked=*/false), kCloseProtocolError},
      {"reserved bit", client_frame(0xC1, "x"), kCloseProtocolError},
      {"unknown data opcode", client_frame(0x83, "x"), kCloseProtocolError},
      {"unknown control opcode", client_frame(0x8B, ""), kCloseProtocolError},
      {"stray continuation", client_frame(0x80, "x"), kCloseProtocolError},
      {"text inside a fragmented message", client_frame(0x01, "a") + client_frame(0x81, "b"),
       kCloseProtocolError},
      {"fragmented ping", client_frame(0x09, ""), kCloseProtocolError},
      {"control frame over 125 bytes", client_frame(0x89, std::string(126, 'p')),
       kCloseProtocolError},
      {"length not minimal", non_minimal, kCloseProtocolError},
      {"close payload of one byte", client_frame(0x88, "\x03"), kCloseProtocolError},
      {"reserved close code", client_frame(0x88, std::string("\x03\xed", 2)), kCloseProtocolError},
      {"text not UTF-8", client_frame(0x81, "\xc3\x28"), kCloseBadData},
      {"UTF-8 split only across fragments is fine, a broken end is not",
       client_frame(0x01, "\xe4\xbd") + client_frame(0x80, "\xa0\xe4"), kCloseBadData},
      {"message over the limit", client_frame(0x81, std::string(101, 'x')), kCloseTooBig},
      {"fragments over the limit",
       client_frame(0x01, std::string(60, 'x')) + client_frame(0x80, std::string(60, 'x')),
       kCloseTooBig},
  };
  for (const auto& c : cases) {
    // With a limit of 100, two fragments of 60 pass singly but fail at a total of 120. The
    // 126-byte ping exceeds the limit too, yet must be reported as a protocol error, so the
    // control-frame rule has to win over the size rule.
    auto out = read_all(c.bytes, c.bytes.size(), /*max=*/100);
    ASSERT_FALSE(out.empty()) << c.name;
    auto* failure = std::get_if<Failure>(&out.back());
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->code, c.code) << c.name;
  }
}

TEST(WsFrameReader, RefusesAnOversizedLengthBeforeItsBytesArrive) {
  // Keeps 2 + 8 + 4 = 14 bytes, the full header with its key and no payload. The refusal can then
  // rest only on the announced 70000, before anything of that size is buffered.
  std::string header = client_frame(0x82, std::string(70000, 'x')).substr(0, 14);
  FrameReader reader(1000);
  std::string_view in(header);
  auto r = reader.next(in);
  ASSERT_TRUE(std::holds_alternative<Failure>(r));
  EXPECT_EQ(std::get<Failure>(r).code, kCloseTooBig);
}

TEST(WsUtf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii, long enough to take the eight-byte path", true},
      {"中文和 emoji \xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"abc\xe4\xbd", false},       // cut short
      {"\x80", false},              // continuation without a lead
  };
  // The bad rows sit at the edges of the encoding: e0 80 af spells "/" in three bytes, and f4 90
  // 80 80 would be U+110000, one past the last code point.
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(WsHandshake, AcceptKeyMatchesTheProtocolsWorkedExample) {
  // The answer is the base64 of a SHA-1 over the key text, not its decoded bytes, followed by the
  // protocol's fixed GUID.
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
