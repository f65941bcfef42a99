#pragma once
// Base64 for terminal output, the bulk of what the agent host sends. Output is not secret,
// so it takes a plain table lookup instead of libsodium's constant-time encoder, which is
// several times slower and was a large share of the agent host's work on a busy terminal.
#include <string>
#include <string_view>

namespace agent_host {

// Appends the standard, padded base64 of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);

}  // namespace agent_host
