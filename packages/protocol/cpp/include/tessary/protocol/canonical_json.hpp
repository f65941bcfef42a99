#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tessary/protocol/expected.hpp"

namespace tessary::protocol {

// The canonical text of a JSON value, byte for byte what the client's canonicalJson writes: no
// white space, object members in ascending order of their keys' UTF-16 code units, numbers as
// ECMAScript Number::toString writes them, minimal string escapes. Integers are written as the
// double they convert to, like every number on the client side.
// Fails with "non-finite number", "unsupported value type: " and the type name (binary values),
// or "invalid UTF-8 in string".
Expected<std::string> canonical_json(const nlohmann::json& value);

// ECMAScript Number::toString of a finite double (negative zero is written 0).
std::string number_to_string(double value);

}  // namespace tessary::protocol
