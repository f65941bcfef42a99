/*
 * Turns a chat message into a command line: find_mention picks the adapter and the text after its
 * id, plan_cli builds the argument vector from that text, and describe_plan writes the vector out
 * for a person. No state is kept between calls.
 */
#include "mention.h"

#include <sstream>

namespace agent_host {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (is_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The text after a leading usage template (matched by whole words), or nothing.
std::optional<std::string_view> strip_template(std::string_view args, std::string_view tmpl) {
  tmpl = trim(tmpl);
  if (tmpl.empty() || args.substr(0, tmpl.size()) != tmpl) return std::nullopt;
  std::string_view rest = args.substr(tmpl.size());
  // Refuses a template that ends inside a word: with the template "review", "review now" leaves
  // "now", while "reviewer" would leave "er" and does not match.
  if (!rest.empty() && !is_space(rest.front())) return std::nullopt;
  return trim(rest);
}

}  // namespace

std::optional<Mention> find_mention(std::string_view text, const std::vector<Adapter>& adapters) {
  text = trim(text);
  if (text.empty() || text.front() != '@') return std::nullopt;
  size_t end = 1;
  while (end < text.size() && !is_space(text[end])) ++end;
  const std::string_view id = text.substr(1, end - 1);
  for (const Adapter& a : adapters) {
    // The Mention points into `adapters`, so that vector must outlive it and stay unmodified.
    if (a.id == id) return Mention{&a, std::string(trim(text.substr(end)))};
  }
  return std::nullopt;
}

CliPlan plan_cli(const Adapter& adapter, std::string_view arguments) {
  CliPlan plan;
  plan.argv.push_back(adapter.command);
  arguments = trim(arguments);
  std::string_view prompt = arguments;
  bool templated = false;
  // The first matching usage wins, so order matters: with "review" listed before "review deep",
  // the text "review deep x" adds only "review" and the prompt becomes "deep x".
  for (const Usage& u : adapter.usages) {
    if (auto rest = strip_template(arguments, u.template_text)) {
      if (trim(u.template_text) == "interactive") {
        plan.interactive = true;
      } else {
        for (auto& w : words(u.template_text)) plan.argv.push_back(std::move(w));
      }
      templated = true;
      prompt = *rest;
      break;
    }
  }
  if (!templated) plan.argv.insert(plan.argv.end(), adapter.args.begin(), adapter.args.end());
  if (!prompt.empty()) {
    if (adapter.end_of_options) plan.argv.emplace_back("--");
    plan.argv.emplace_back(prompt);
    plan.prompt = prompt;
  }
  return plan;
}

bool prompt_reads_as_option(const Adapter& adapter, const CliPlan& plan) {
  return !adapter.end_of_options && !plan.prompt.empty() && plan.prompt.front() == '-';
}

bool prompt_cut_at_nul(const CliPlan& plan) { return plan.prompt.find('\0') != std::string::npos; }

std::string describe_plan(const CliPlan& plan) {
  std::ostringstream out;
  for (size_t i = 0; i < plan.argv.size(); ++i) {
    const std::string& w = plan.argv[i];
    if (i) out << ' ';
    // An empty word is not plain, so it shows as '' instead of vanishing.
    const bool plain =
        !w.empty() && w.find_first_of(" \t\n\r'\"\\$`|&;<>()*?!#~") == std::string::npos;
    if (plain) {
      out << w;
      continue;
    }
    out << '\'';
    for (char c : w) {
      // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
      // reopens them: it's becomes 'it'\''s'.
      if (c == '\'')
        out << "'\\''";
      else
        out << c;
    }
    out << '\'';
  }
  return out.str();
}

}  // namespace agent_host
