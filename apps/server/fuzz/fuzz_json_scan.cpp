// Checks the relay's JSON scanner against the JSON library on arbitrary bytes: the
// same texts accepted, and for an object the same members with the same values
// (the last of equal keys counting).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "relay/json_scan.hpp"

namespace {

void expect(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace tessary::relay;

  std::map<std::string, std::string_view> members;
  auto shape = scan_json(
      in, [&](std::string_view key, std::string_view value) { members[std::string(key)] = value; });
  // The library stops at a NUL byte as if the text ended there; a NUL is never
  // part of a valid text.
  const bool library_accepts = in.find('\0') == in.npos && nlohmann::json::accept(in);
  expect((shape != JsonText::invalid) == library_accepts);
  if (shape == JsonText::invalid) return 0;

  auto tree = nlohmann::json::parse(in);
  expect((shape == JsonText::object) == tree.is_object());
  if (!tree.is_object()) return 0;
  expect(members.size() == tree.size());
  for (const auto& [key, span] : members) {
    auto it = tree.find(key);
    expect(it != tree.end());
    expect(nlohmann::json::parse(span) == *it);
    auto text = json_string(span);
    expect(text.has_value() == it->is_string());
    if (text) expect(*text == it->get_ref<const std::string&>());
  }
  return 0;
}
