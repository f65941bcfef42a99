// libFuzzer entry for the mention parser. The input is "id\nid\n...\0chat text"; without a NUL
// the whole input is the text and a fixed list of adapters answers. Checks the rule itself:
// a mention is "@id" at the start of the trimmed text, then white space or the end, naming the
// first adapter with that id, and white space around the text never changes the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mention.h"

namespace {

void expect(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kSpace = " \t\n\r";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<agent_host::Adapter> adapters_from(std::string_view lines) {
  std::vector<agent_host::Adapter> out;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view id = lines.substr(0, end);
    lines.remove_prefix(end == lines.npos ? lines.size() : end + 1);
    // Configuration refuses ids that are empty or hold white space.
    if (id.empty() || id.find_first_of(kSpace) != id.npos) continue;
    agent_host::Adapter a;
    a.id = id;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<agent_host::Adapter> fixed_adapters() {
  std::vector<agent_host::Adapter> out(3);
  out[0].id = "claude";
  out[1].id = "c";
  out[2].id = "claude";  // a second adapter with the same id is never the one named
  return out;
}

// Whether `text` names the adapter with this id by the rule, written independently of the parser.
bool names(std::string_view text, const std::string& id) {
  text = trim(text);
  if (!text.starts_with('@') || text.substr(1, id.size()) != id) return false;
  return text.size() == id.size() + 1 || kSpace.find(text[id.size() + 1]) != kSpace.npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const auto adapters = nul == input.npos ? fixed_adapters() : adapters_from(input.substr(0, nul));
  const std::string_view text = nul == input.npos ? input : input.substr(nul + 1);

  const auto m = agent_host::find_mention(text, adapters);
  const agent_host::Adapter* expected = nullptr;
  for (const auto& a : adapters)
    if (!expected && names(text, a.id)) expected = &a;
  expect((m ? m->adapter : nullptr) == expected);
  if (!m) return 0;

  const std::string_view rest = trim(trim(text).substr(m->adapter->id.size() + 1));
  expect(m->arguments == rest);
  // What the composer sends for this mention reads back the same, and so does the text with
  // white space around it.
  for (const std::string& again :
       {"@" + m->adapter->id + " " + m->arguments, " \n" + std::string(text) + "\t "}) {
    const auto n = agent_host::find_mention(again, adapters);
    expect(n && n->adapter == m->adapter && n->arguments == m->arguments);
  }
  return 0;
}
