#include "relay/frame_inspect.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tessary::relay {
namespace {

// Reads only the top-level "kind" member; everything else is scanned and dropped,
// so a frame carrying a few MB of attachment costs no tree of its own.
class KindFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> kind;
  bool top_is_object = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    if (depth_ == 1 && key_is_kind_ && !kind) kind = s;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    ++depth_;
    key_is_kind_ = false;
    return true;
  }
  bool key(string_t& k) override {
    key_is_kind_ = depth_ == 1 && k == "kind";
    return true;
  }
  bool end_object() override {
    --depth_;
    key_is_kind_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    key_is_kind_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    key_is_kind_ = false;
    return true;
  }
  int depth_ = 0;
  bool key_is_kind_ = false;
};

}  // namespace

std::optional<std::string> json_kind(std::string_view frame) {
  if (frame.empty() || frame.front() != '{') return std::nullopt;
  KindFinder finder;
  if (!nlohmann::json::sax_parse(frame, &finder) || !finder.top_is_object) return std::nullopt;
  return finder.kind;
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
