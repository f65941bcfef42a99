#pragma once
// What the relay needs to know about a participant's frame without keeping a parsed copy.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::relay {

// False for a frame that some reader could take as the relay's or an agent's: after
// leading byte order marks and JSON white space, an object of a reserved kind as a
// browser's JSON.parse reads it, anything else that begins with "{" and cannot be
// read, or a line in the agents' old text form "[adapter#invocation] output".
bool person_may_send(std::string_view frame);

// The text form agent output had before JSON frames, read as the client reads it.
bool legacy_agent_line(std::string_view frame);

// Kinds only the relay or an agent host may send (the relay's own: presence and
// the envelope's); a participant who sends one would be impersonating them.
bool reserved_for_relay_or_agent(std::string_view kind);

// Kinds an agent host may send into a room.
bool agent_may_send(std::string_view kind);

// The adapter id of a plain chat text that begins with "@<id>" followed by white
// space or the end, where <id> is made of letters, digits, "_", "-" and ".".
std::optional<std::string> leading_mention(std::string_view frame);

}  // namespace tessary::relay
