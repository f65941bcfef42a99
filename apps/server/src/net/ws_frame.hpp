#pragma once
// The WebSocket wire format (RFC 6455) as the server speaks it: frames going
// out are encoded once and shared by every connection they are sent to; frames
// coming in are masked client frames, reassembled into whole messages.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::net::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // never on the wire: "no code given"
inline constexpr std::uint16_t kCloseBadData = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// One encoded frame: the header, then the payload, both sent as they are.
struct OutFrame {
  std::array<unsigned char, 10> header{};
  std::uint8_t header_size = 0;
  std::string payload;
  std::size_t size() const { return header_size + payload.size(); }
};
using OutFramePtr = std::shared_ptr<const OutFrame>;

OutFramePtr make_frame(Opcode opcode, std::string payload);
inline OutFramePtr text_frame(std::string payload) {
  return make_frame(Opcode::kText, std::move(payload));
}
// A close frame; its reason is cut to what a control frame can carry.
OutFramePtr close_frame(std::uint16_t code, std::string_view reason);

// A whole message, or a control frame, as read from a client.
struct Message {
  Opcode opcode = Opcode::kText;  // kText, kBinary, kClose, kPing or kPong
  std::string payload;            // for kClose: the reason only
  std::uint16_t close_code = kCloseNoStatus;
};
// The connection must be closed with this code.
struct Failure {
  std::uint16_t code = kCloseProtocolError;
  const char* why = "";
};
struct NeedMore {};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message_bytes) : max_message_(max_message_bytes) {}

  // Takes whole frames from the front of `input` until one completes a message
  // or a control frame arrives; what was taken is removed from `input`. A frame
  // not yet complete stays in `input`, which the caller extends and hands back.
  std::variant<NeedMore, Message, Failure> next(std::string_view& input);
  // Frames of a fragmented message have arrived, but not its last one.
  bool mid_message() const { return in_message_; }

 private:
  std::size_t max_message_;
  bool in_message_ = false;  // a fragmented message has begun
  Opcode message_opcode_ = Opcode::kText;
  std::string message_;
};

bool valid_utf8(std::string_view text);

}  // namespace tessary::net::ws
