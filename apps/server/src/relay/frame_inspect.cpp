#include "relay/frame_inspect.hpp"

#include "relay/json_scan.hpp"

namespace tessary::relay {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Browsers drop one byte order mark when they decode a text frame; dropping all
// of them can only make the relay stricter than its readers.
std::string_view without_byte_order_marks(std::string_view frame) {
  while (frame.starts_with(kByteOrderMark)) frame.remove_prefix(kByteOrderMark.size());
  return frame;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space as the client's pattern for old agent lines counts it. Other
// Unicode spaces are not excluded here, so more lines match than in the client.
bool line_space(char c) { return json_space(c) || c == '\v' || c == '\f'; }

}  // namespace

bool legacy_agent_line(std::string_view frame) {
  frame = without_byte_order_marks(frame);
  if (!frame.starts_with('[')) return false;
  std::size_t at = 1;
  std::size_t start = at;
  while (at < frame.size() && frame[at] != '#' && frame[at] != ']' && !line_space(frame[at])) ++at;
  if (at == start || at == frame.size() || frame[at] != '#') return false;
  start = ++at;
  while (at < frame.size() && frame[at] != ']' && !line_space(frame[at])) ++at;
  if (at == start || at == frame.size()) return false;
  return frame.substr(at).starts_with("] ");
}

bool person_may_send(std::string_view frame) {
  if (legacy_agent_line(frame)) return false;
  while (!frame.empty() && (json_space(frame.front()) || frame.starts_with(kByteOrderMark))) {
    frame.remove_prefix(frame.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 1);
  }
  if (!frame.starts_with('{')) return true;
  // The last "kind" counts, as in the browsers that read the frame; a frame of a
  // few MB of attachment costs one pass and no copy.
  auto members = json_members<1>(frame, {"kind"}, JsonGrammar::browser);
  if (!members) return false;  // what the relay cannot read, it cannot vouch for
  if (!(*members)[0]) return true;
  auto kind = json_string(*(*members)[0], JsonGrammar::browser);
  return !kind || !reserved_for_relay_or_agent(*kind);
}

bool reserved_for_relay_or_agent(std::string_view kind) {
  return kind == "presence" || kind == "relay-envelope" || kind == "relay-hello" ||
         agent_may_send(kind);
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
