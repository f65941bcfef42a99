// Feeds arbitrary bytes to the helpers that read what arrives on the wire:
// request targets, queries, JSON bodies, relay frames, adapters, avatars, and
// the WebSocket frame reader, which must read the same however the bytes are split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http/api.hpp"
#include "http/static_files.hpp"
#include "net/ws_frame.hpp"
#include "relay/adapter.hpp"
#include "relay/frame_inspect.hpp"
#include "util/text.hpp"
#include "util/validation.hpp"

namespace {

// What the reader makes of `in` handed over `step` bytes at a time, as one string.
std::string read_frames(std::string_view in, std::size_t step) {
  using namespace tessary::net::ws;
  FrameReader reader(4096);
  std::string buffered, out;
  for (std::size_t at = 0; at < in.size(); at += step) {
    buffered.append(in.substr(at, step));
    std::string_view rest(buffered);
    for (;;) {
      auto r = reader.next(rest);
      if (std::holds_alternative<NeedMore>(r)) break;
      if (auto* f = std::get_if<Failure>(&r)) return out + "fail " + std::to_string(f->code);
      const auto& m = std::get<Message>(r);
      out += std::to_string(static_cast<int>(m.opcode)) + ":" + std::to_string(m.close_code) + ":" +
             m.payload + "|";
    }
    buffered.erase(0, buffered.size() - rest.size());
  }
  return out;
}

// The client's reading of a text frame, as far as a library here can stand in for it:
// the browser drops one byte order mark, JSON.parse reads an object (it takes more
// than this library does; what only it takes must then begin with "{" and is
// covered by the relay's rule for unreadable frames), and a pattern finds the old
// agent lines.
bool client_sees_relay_or_agent(std::string_view frame) {
  using namespace tessary;
  if (!net::ws::valid_utf8(frame)) return false;  // never relayed at all
  if (frame.starts_with("\xEF\xBB\xBF")) frame.remove_prefix(3);
  // The library would skip a second mark that JSON.parse refuses; with it kept it
  // stands in for no reader, and the relay drops such a frame anyway.
  auto json = nlohmann::json::parse(frame, nullptr, false);
  if (!json.is_discarded() && json.is_object() && frame.find('\0') == frame.npos) {
    auto kind = json.find("kind");
    if (kind != json.end() && kind->is_string() &&
        relay::reserved_for_relay_or_agent(kind->get_ref<const std::string&>())) {
      return true;
    }
  }
  // The library's pattern engine recurses per character: long inputs are left to
  // the unit tests.
  if (frame.size() > 512) return false;
  static const std::regex legacy(R"(^\[([^#\]\s]+)#([^\]\s]+)\] ([\s\S]*)$)");
  return std::regex_match(frame.begin(), frame.end(), legacy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace tessary;

  auto target = text::split_target(in);
  if (auto segments = text::path_segments(target.path)) {
    (void)api::matches(*segments, {"auth", "users", ":id", "profile"});
    (void)http::web_file("/nonexistent-root", *segments);
    if (!segments->empty()) (void)http::avatar_file("/nonexistent-avatars", segments->back());
  }
  (void)text::parse_query(target.query);
  (void)text::base64_decode(in);
  (void)text::base64url_decode(in);
  (void)text::utf8_length(in);
  (void)validate::handle(in);
  (void)validate::email(in);
  (void)validate::password(in);
  (void)validate::png(in);
  (void)validate::ed25519_pubkey_b64(in);
  if (client_sees_relay_or_agent(in) && relay::person_may_send(in)) std::abort();
  (void)relay::leading_mention(in);
  (void)api::bearer_token(in);
  try {
    api::JsonBody body(in);
    (void)body.optional_string("email");
    (void)body.optional_integer("max_uses");
  } catch (const api::Error&) {
    // A refusal is the expected answer to most inputs.
  }
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_discarded()) (void)relay::parse_adapter(json);
  if (read_frames(in, in.size() + 1) != read_frames(in, 1)) std::abort();
  (void)net::ws::valid_utf8(in);
  return 0;
}
