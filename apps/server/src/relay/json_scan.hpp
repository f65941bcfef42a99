#pragma once
// Reads the top level of a JSON text as spans of the text itself, so the relay can
// check a frame of several MB and pass it on without building a tree or writing it again.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::relay {

enum class JsonText { invalid, object, other };

// `strict` is RFC 8259 as the JSON library reads it. `browser` also takes what a
// browser's JSON.parse takes beyond that: escaped lone surrogates and numbers too
// large for a double. The relay judges people's frames the way their readers will.
enum class JsonGrammar { strict, browser };

// Called for each top-level member of an object, in order and duplicates included:
// the key decoded, the value exactly as written (no surrounding white space).
using JsonMemberSink = std::function<void(std::string_view key, std::string_view value)>;

// Validates one complete JSON text (RFC 8259, strings checked as UTF-8, a leading
// byte order mark allowed) in one pass without recursion, so any depth is fine.
// Members are reported while the text is read: when the answer is `invalid`,
// whatever was reported must be dropped.
JsonText scan_json(std::string_view text, const JsonMemberSink& on_member,
                   JsonGrammar grammar = JsonGrammar::strict);

// The value of a JSON string with its escapes decoded; nullopt when `value` is not
// exactly one valid JSON string. Under `browser`, a lone surrogate decodes to U+FFFD.
std::optional<std::string> json_string(std::string_view value,
                                       JsonGrammar grammar = JsonGrammar::strict);

// The values of the named top-level members of an object text; where a name
// appears twice the last one counts, as it does for JSON.parse in a browser.
// nullopt when the text is not valid JSON or not an object.
template <std::size_t N>
using JsonPicked = std::array<std::optional<std::string_view>, N>;

template <std::size_t N>
std::optional<JsonPicked<N>> json_members(std::string_view text,
                                          const std::array<std::string_view, N>& names,
                                          JsonGrammar grammar = JsonGrammar::strict) {
  JsonPicked<N> picked;
  auto shape = scan_json(
      text,
      [&](std::string_view key, std::string_view value) {
        for (std::size_t i = 0; i < N; ++i) {
          if (key == names[i]) picked[i] = value;
        }
      },
      grammar);
  if (shape != JsonText::object) return std::nullopt;
  return picked;
}

}  // namespace tessary::relay
