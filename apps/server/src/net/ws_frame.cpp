/*
 * Encodes outgoing frames unmasked and turns masked client bytes into whole messages. The caller
 * passes a view of its bytes; a call strips complete frames from the front and returns a message,
 * or asks for more and leaves the unfinished frame in the view. Fragments of a data message gather
 * in the reader between calls, while a control frame is returned at once, even between fragments.
 * Text and close reasons are checked as UTF-8 before they are handed on.
 */
#include "net/ws_frame.hpp"

#include <cstring>

namespace tessary::net::ws {
namespace {

// A control frame carries at most this much payload.
constexpr std::size_t kMaxControlPayload = 125;
// The first two bytes of a close payload hold the code, which leaves 123 for the reason.
constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Codes a peer may put in a close frame; 1005, 1006 and 1015 only ever describe one locally.
bool valid_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1015 needs no exclusion of its own, as the range ends at 1014.
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

void unmask_append(std::string& out, const char* in, std::size_t len,
                   const unsigned char (&key)[4]) {
  // Appends rather than overwrites, so each fragment lands behind those already gathered.
  std::size_t at = out.size();
  out.resize(at + len);
  char* dst = out.data() + at;
  // Eight bytes at a time: the key repeats every four bytes from the payload's start.
  std::uint64_t key8 = 0;
  // Filled through its bytes, not by shifts, so the key lies in memory in wire order whatever the
  // machine's endianness.
  for (int i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(&key8)[i] = key[i % 4];
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    word ^= key8;
    std::memcpy(dst + i, &word, 8);
  }
  // The word loop stops at a multiple of eight, so the key's phase still fits: of 13 bytes, the
  // last five start at i = 8 with key[0].
  for (; i < len; ++i) dst[i] = static_cast<char>(in[i] ^ key[i % 4]);
}

// Most significant byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
std::uint64_t read_be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

OutFramePtr make_frame(Opcode opcode, std::string payload) {
  auto frame = std::make_shared<OutFrame>();
  auto& h = frame->header;
  // 0x80 marks the frame as final, so each message goes out as one frame; text starts with 0x81.
  h[0] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint64_t len = payload.size();
  // Below 126 the length is its own encoding, and the mask bit above it stays clear, as server
  // frames must be unmasked.
  if (len < 126) {
    h[1] = static_cast<unsigned char>(len);
    frame->header_size = 2;
  } else if (len <= 0xFFFF) {
    // 126 announces a 16-bit length: 300 bytes become 126, 0x01, 0x2C.
    h[1] = 126;
    h[2] = static_cast<unsigned char>(len >> 8);
    h[3] = static_cast<unsigned char>(len);
    frame->header_size = 4;
  } else {
    h[1] = 127;
    // The shift falls from 56 to 0, putting the highest byte first.
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    frame->header_size = 10;
  }
  frame->payload = std::move(payload);
  return frame;
}

OutFramePtr close_frame(std::uint16_t code, std::string_view reason) {
  if (reason.size() > kMaxCloseReason) {
    reason = reason.substr(0, kMaxCloseReason);
    // Never cut inside a character: drop continuation bytes and the lead byte they follow.
    while (!reason.empty() && !valid_utf8(reason)) reason.remove_suffix(1);
  }
  std::string payload;
  // The code goes in network order: 1000 is 0x03 0xE8.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return make_frame(Opcode::kClose, std::move(payload));
}

std::variant<NeedMore, Message, Failure> FrameReader::next(std::string_view& input) {
  for (;;) {
    if (input.size() < 2) return NeedMore{};
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    const bool fin = p[0] & 0x80;
    const std::uint8_t opcode = p[0] & 0x0F;
    if (p[0] & 0x70) return Failure{kCloseProtocolError, "reserved bits set"};
    if (!(p[1] & 0x80)) return Failure{kCloseProtocolError, "unmasked client frame"};
    std::uint64_t len = p[1] & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (input.size() < 4) return NeedMore{};
      len = read_be(p + 2, 2);
      header = 4;
      // The protocol demands the shortest form, so 100 sent in the 16-bit field is an error.
      if (len < 126) return Failure{kCloseProtocolError, "length not minimally encoded"};
    } else if (len == 127) {
      if (input.size() < 10) return NeedMore{};
      len = read_be(p + 2, 8);
      header = 10;
      if (len >> 63) return Failure{kCloseProtocolError, "length out of range"};
      if (len <= 0xFFFF) return Failure{kCloseProtocolError, "length not minimally encoded"};
    }
    header += 4;  // the masking key
    // These checks need only the header, so a bad frame fails without waiting for its payload.
    if (is_control(opcode)) {
      if (opcode != 0x8 && opcode != 0x9 && opcode != 0xA)
        return Failure{kCloseProtocolError, "unknown opcode"};
      if (!fin) return Failure{kCloseProtocolError, "fragmented control frame"};
      if (len > kMaxControlPayload) return Failure{kCloseProtocolError, "control frame too long"};
    } else {
      if (opcode > 0x2) return Failure{kCloseProtocolError, "unknown opcode"};
      if (opcode == 0x0 && !in_message_) return Failure{kCloseProtocolError, "stray continuation"};
      if (opcode != 0x0 && in_message_)
        return Failure{kCloseProtocolError, "new message inside a fragmented one"};
      // Refused before it is buffered, so a huge length never takes memory.
      std::size_t so_far = in_message_ ? message_.size() : 0;
      // The limit covers the fragments together: with a limit of 1000 and 600 bytes held, a
      // fragment of 500 is refused.
      if (len > max_message_ || so_far + len > max_message_)
        return Failure{kCloseTooBig, "message too large"};
    }
    // Nothing has been taken from the input yet, so the header is simply parsed again next time.
    // Testing the header first keeps the subtraction from wrapping.
    if (input.size() < header || input.size() - header < len) return NeedMore{};

    unsigned char key[4];
    std::memcpy(key, p + header - 4, 4);
    const char* body = input.data() + header;
    const auto size = static_cast<std::size_t>(len);
    // Only the view moves; `body` still points into the caller's bytes, which must stay put until
    // they are unmasked.
    input.remove_prefix(header + size);

    // Control payloads never touch `message_`, so a ping between two fragments leaves the message
    // intact.
    if (is_control(opcode)) {
      Message m;
      m.opcode = static_cast<Opcode>(opcode);
      unmask_append(m.payload, body, size, key);
      // An empty close payload is legal and keeps the default kCloseNoStatus.
      if (m.opcode == Opcode::kClose && !m.payload.empty()) {
        if (m.payload.size() < 2) return Failure{kCloseProtocolError, "close payload of one byte"};
        m.close_code = static_cast<std::uint16_t>(
            read_be(reinterpret_cast<const unsigned char*>(m.payload.data()), 2));
        if (!valid_close_code(m.close_code)) return Failure{kCloseProtocolError, "bad close code"};
        m.payload.erase(0, 2);
        if (!valid_utf8(m.payload)) return Failure{kCloseBadData, "close reason not UTF-8"};
      }
      return m;
    }
    if (opcode != 0x0) {
      in_message_ = true;
      message_opcode_ = static_cast<Opcode>(opcode);
      message_.clear();
    }
    unmask_append(message_, body, size, key);
    // More fragments must follow; `in_message_` stays set, even across calls, until the final one.
    if (!fin) continue;
    in_message_ = false;
    // Checked only once whole, because a fragment may end in the middle of a character.
    if (message_opcode_ == Opcode::kText && !valid_utf8(message_))
      return Failure{kCloseBadData, "text not UTF-8"};
    Message m;
    m.opcode = message_opcode_;
    m.payload = std::move(message_);
    // A moved-from string has unspecified contents; this makes it empty again.
    message_ = std::string();
    return m;
  }
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A set high bit in one of the eight bytes means a non-ASCII byte; the code below then steps
      // through the run one character at a time.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the byte after the lead
    // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF cannot begin a character.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // `i + extra` is the character's last byte: a three-byte lead at i = 0 with n = 2 fails here,
    // before the reads below.
    if (i + extra >= n) return false;  // cut short
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace tessary::net::ws
