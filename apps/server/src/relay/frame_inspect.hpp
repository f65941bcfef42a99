#pragma once
// What the relay needs to know about a participant's frame without keeping a parsed copy.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::relay {

// The top-level string `kind` of a frame that is one JSON object (the client's
// test: it begins with "{" and parses); nullopt for plain text or no kind.
std::optional<std::string> json_kind(std::string_view frame);

// Kinds only the relay or an agent host may send; a participant who sends one
// would be impersonating them.
bool reserved_for_relay_or_agent(std::string_view kind);

// Kinds an agent host may send into a room.
bool agent_may_send(std::string_view kind);

// The adapter id of a plain chat text that begins with "@<id>" followed by white
// space or the end, where <id> is made of letters, digits, "_", "-" and ".".
std::optional<std::string> leading_mention(std::string_view frame);

}  // namespace tessary::relay
