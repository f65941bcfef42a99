// Fuzz entry point: arbitrary bytes through the JSON reader, the canonical writer, the block and
// body checks and the verifier. The canonical text must read back to the same canonical text.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tessary/protocol/block.hpp"
#include "tessary/protocol/canonical_json.hpp"
#include "tessary/protocol/ed25519.hpp"
#include "tessary/protocol/json_text.hpp"

// Inputs that start with this byte (never the start of a JSON text) go to the verifier, so that
// JSON inputs do not pay for a signature check.
constexpr std::uint8_t kVerifyMarker = 0xff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::protocol;
  if (size > 0 && data[0] == kVerifyMarker) {
    // Then 32 bytes of key, 64 of signature (fewer when short), the rest as the message.
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    if (bytes.size() < 32) return 0;
    const auto verifier = Ed25519Verifier::from_public_key(bytes.first(32));
    if (!verifier) std::abort();
    const auto rest = bytes.subspan(32);
    const std::size_t sig_len = std::min<std::size_t>(rest.size(), 64);
    (void)verifier->verify(rest.subspan(sig_len), rest.first(sig_len));
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto value = parse_json(text)) {
    if (const auto canonical = canonical_json(*value)) {
      const auto again = parse_json(*canonical);
      if (!again) std::abort();
      const auto twice = canonical_json(*again);
      if (!twice || *twice != *canonical) std::abort();
    }
    (void)check_block(*value);
  }
  return 0;
}
