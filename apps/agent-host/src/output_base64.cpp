/*
 * Encodes bytes as base64 straight into the caller's string: the string is grown once to its final
 * size, then filled through a pointer, full groups of three first and the padded remainder last.
 */
#include "output_base64.h"

#include <cstdint>

namespace agent_host {

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  std::size_t at = out.size();
  // Rounds up to whole groups: 5 bytes give whole = 3 and (5 + 2) / 3 * 4 = 8 more characters.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kDigits[v >> 18];
    *o++ = kDigits[v >> 12 & 63];
    *o++ = kDigits[v >> 6 & 63];
    *o++ = kDigits[v & 63];
  }
  if (const std::size_t rest = bytes.size() - whole; rest > 0) {
    const std::uint32_t v =
        std::uint32_t{in[whole]} << 16 | (rest == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
    *o++ = kDigits[v >> 18];
    *o++ = kDigits[v >> 12 & 63];
    *o++ = rest == 2 ? kDigits[v >> 6 & 63] : '=';
    *o++ = '=';
  }
}

}  // namespace agent_host
