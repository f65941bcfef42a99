#pragma once
// Where a room frame's JSON object begins. Every reader of room frames (the relay, the
// client, this host) skips the same characters before the "{", so none takes a frame for an
// object that another reads as chat text.
#include <optional>
#include <string_view>

namespace agent_host {

// The frame from its "{" on, past leading JSON white space and UTF-8 byte order marks in
// any order; nullopt when anything else comes first.
inline std::optional<std::string_view> json_object_text(std::string_view frame) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (!frame.empty()) {
    const char c = frame.front();
    if (c == '{') return frame;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      frame.remove_prefix(1);
    else if (frame.starts_with(kByteOrderMark))
      frame.remove_prefix(kByteOrderMark.size());
    else
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace agent_host
