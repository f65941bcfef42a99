// Feeds arbitrary bytes to the helpers that read what arrives on the wire:
// request targets, queries, JSON bodies, relay frames, adapters, avatars.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/api.hpp"
#include "http/static_files.hpp"
#include "relay/adapter.hpp"
#include "relay/frame_inspect.hpp"
#include "util/text.hpp"
#include "util/validation.hpp"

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
  (void)relay::json_kind(in);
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
  return 0;
}
