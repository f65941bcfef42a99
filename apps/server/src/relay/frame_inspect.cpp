#include "relay/frame_inspect.hpp"

#include "relay/json_scan.hpp"

namespace tessary::relay {

std::optional<std::string> json_kind(std::string_view frame) {
  if (frame.empty() || frame.front() != '{') return std::nullopt;
  // The last "kind" counts, as in the browsers that read the frame; a frame of a
  // few MB of attachment costs one pass and no copy.
  auto members = json_members<1>(frame, {"kind"});
  if (!members || !(*members)[0]) return std::nullopt;
  return json_string(*(*members)[0]);
}

bool reserved_for_relay_or_agent(std::string_view kind) {
  return kind == "presence" || kind == "system" || agent_may_send(kind);
}

bool agent_may_send(std::string_view kind) {
  return kind == "agent-output" || kind == "agent-output-eof" || kind == "approval-request" ||
         kind == "terminal-resize-ack" || kind == "invocation-list" || kind == "system";
}

std::optional<std::string> leading_mention(std::string_view frame) {
  if (frame.size() < 2 || frame.front() != '@') return std::nullopt;
  std::size_t end = 1;
  auto id_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  };
  while (end < frame.size() && id_char(frame[end])) ++end;
  if (end == 1) return std::nullopt;
  if (end < frame.size()) {
    char c = frame[end];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  return std::string(frame.substr(1, end - 1));
}

}  // namespace tessary::relay
