// Fuzz entry point: arbitrary bytes through the JSON reader, the canonical writer, the block and
// body checks and the verifier. The canonical text must read back to the same canonical text.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tessary/protocol/block.hpp"
#include "tessary/protocol/canonical_json.hpp"
#include "tessary/protocol/ed25519.hpp"
#include "tessary/protocol/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary::protocol;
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
  // The first 32 bytes as a key, the next 64 as a signature, the rest as the message.
  if (size >= 96) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto verifier = Ed25519Verifier::from_public_key(bytes.first(32))) {
      (void)verifier->verify(bytes.subspan(96), bytes.subspan(32, 64));
    }
  }
  return 0;
}
