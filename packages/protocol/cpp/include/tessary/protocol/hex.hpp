#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/protocol/expected.hpp"

namespace tessary::protocol {

// Two lower-case hex digits per byte, no separators.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Two hex digits (either case) per byte. Fails with "odd hex length", or "invalid hex digit"
// for a character outside 0-9, a-f, A-F.
Expected<std::vector<std::uint8_t>> hex_to_bytes(std::string_view hex);

}  // namespace tessary::protocol
