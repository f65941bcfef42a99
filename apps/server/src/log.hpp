#pragma once
// One line per event on stderr, with a UTC timestamp. Never give it secrets.
#include <string_view>

namespace tessary::log {

// Names this node on every later line; called once at start.
void set_node(std::string_view node);
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

}  // namespace tessary::log
