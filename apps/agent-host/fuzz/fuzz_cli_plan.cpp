// libFuzzer entry for command planning: what a mention's text makes the agent host run, and how
// that reads in an approval. The input is "F" "command\nline\n...\0caller's text": bit 0 of F
// turns end_of_options on, a line "u TEMPLATE" is a usage template, any other line a fixed
// argument. Checks that the caller's text only ever picks a configured set of words and
// otherwise travels as one last argument, and that the description of a plan the agent host
// runs reads back as the exact words the program receives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mention.h"

namespace {

using Words = std::vector<std::string>;

void expect(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kSpace = " \t\n\r";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

Words split(std::string_view s, std::string_view separators) {
  Words out;
  std::string cur;
  for (char c : s) {
    if (separators.find(c) == separators.npos) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

agent_host::Adapter adapter_from(uint8_t flags, std::string_view lines) {
  agent_host::Adapter a;
  a.end_of_options = (flags & 1) != 0;
  const auto end = lines.find('\n');
  a.command = lines.substr(0, end);
  if (a.command.empty()) a.command = "tool";  // configuration refuses an empty command
  if (end == lines.npos) return a;
  lines.remove_prefix(end + 1);
  while (!lines.empty()) {
    const auto eol = lines.find('\n');
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol == lines.npos ? lines.size() : eol + 1);
    if (line.starts_with("u "))
      a.usages.push_back({"", std::string(line.substr(2)), ""});
    else
      a.args.emplace_back(line);
  }
  return a;
}

// The description read as a shell reads words, without expansions: single quotes and backslashes
// quote, a space separates.
Words read_back(std::string_view text) {
  Words out;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ') {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      expect(close != text.npos);
      cur.append(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\') {
      expect(i + 1 < text.size());
      cur += text[++i];
    } else {
      cur += c;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// The configured words that may stand between the command and the caller's text.
bool configured_middle(const agent_host::Adapter& a, const agent_host::CliPlan& plan,
                       const Words& middle) {
  if (plan.interactive) return middle.empty();
  if (middle == a.args) return true;
  for (const auto& u : a.usages)
    if (trim(u.template_text) != "interactive" && middle == split(u.template_text, kSpace))
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = input.find('\0');
  const agent_host::Adapter adapter = adapter_from(data[0], input.substr(0, nul));
  const std::string_view arguments = nul == input.npos ? "" : input.substr(nul + 1);

  const agent_host::CliPlan plan = agent_host::plan_cli(adapter, arguments);
  expect(!plan.argv.empty() && plan.argv[0] == adapter.command);
  expect(plan.prompt == trim(plan.prompt) && trim(arguments).ends_with(plan.prompt));
  Words middle(plan.argv.begin() + 1, plan.argv.end());
  if (!plan.prompt.empty()) {
    expect(middle.back() == plan.prompt);
    middle.pop_back();
    if (adapter.end_of_options) {
      expect(!middle.empty() && middle.back() == "--");
      middle.pop_back();
    }
  }
  expect(configured_middle(adapter, plan, middle));

  // A program receives each word up to its first NUL, so such a plan must be refused: what runs
  // is what the approval shows.
  if (agent_host::prompt_cut_at_nul(plan)) return 0;
  for (const auto& word : plan.argv) expect(word.find('\0') == word.npos);
  expect(read_back(agent_host::describe_plan(plan)) == plan.argv);
  return 0;
}
