#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "tessary/protocol/expected.hpp"

namespace tessary::protocol {

// Deepest nesting of lists and objects that parse_json accepts: far beyond any block or signed
// statement, and low enough that recursion over the value stays well inside the stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses one JSON text (RFC 8259) the way the client's JSON reader does, so that both sides see
// the same value: numbers too large for a double become infinities, the last of duplicate keys
// wins, and an escaped lone surrogate (\ud800) is kept as a lone code unit, stored in the string
// as its three-byte generalised UTF-8 form, which canonical_json writes back as an escape.
// Fails on malformed text, invalid UTF-8 and nesting deeper than kMaxJsonDepth.
Expected<nlohmann::json> parse_json(std::string_view text);

}  // namespace tessary::protocol
