// Finds an adapter mention in chat text and turns it into what to run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace agent_host {

struct Mention {
  const Adapter* adapter = nullptr;
  std::string arguments;  // the text after "@id ", trimmed; may be empty
};

// A message that begins with "@id" (then white space or the end) naming one of the adapters;
// the relay answers mentions of ids nobody offers by the same rule.
std::optional<Mention> find_mention(std::string_view text, const std::vector<Adapter>& adapters);

struct CliPlan {
  std::vector<std::string> argv;  // argv[0] is the command
  bool interactive = false;
  std::string prompt;  // the caller's own text, the last argument (empty: none)
};

// When the text begins with one of the adapter's usage templates: "interactive" drops the
// fixed args so the tool opens its own session, another template replaces the fixed args with
// its words. Otherwise the fixed args come first. The remaining text is passed as one argument,
// never split or interpreted, after "--" unless the adapter turned that off.
CliPlan plan_cli(const Adapter& adapter, std::string_view arguments);

// How a plan reads to a person (and what an approval covers): words quoted where needed.
std::string describe_plan(const CliPlan& plan);

// True when the program would read the caller's text as an option: it begins with "-" and no
// "--" stands before it.
bool prompt_reads_as_option(const Adapter& adapter, const CliPlan& plan);

// True when the program would receive only part of the caller's text: an argument ends at its
// first NUL byte, so the run would not be the one described (and approved).
bool prompt_cut_at_nul(const CliPlan& plan);

}  // namespace agent_host
