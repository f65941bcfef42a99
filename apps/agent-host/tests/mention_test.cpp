/*
 * Checks the way from a chat message to a command line. find_mention picks the adapter and the
 * argument text, plan_cli turns that text into an argv, two predicates inspect the plan for
 * prompts a program would misread, and describe_plan renders it for display. The tests share the
 * two adapters from adapters() and address them by index, so their order matters.
 */
#include "mention.h"

#include <gtest/gtest.h>

namespace agent_host {
namespace {

std::vector<Adapter> adapters() {
  Adapter echo;
  echo.id = "echo";
  echo.command = "echo";
  Adapter claude;
  claude.id = "claude";
  claude.command = "claude";
  claude.args = {"-p"};
  // The second string of each usage is what a user types to select it. The "interactively" case
  // below shows that a longer word does not select "interactive ", while "--continue" with nothing
  // after it still selects its usage.
  claude.usages = {{"-p <prompt>", "-p ", ""},
                   {"interactive <prompt>", "interactive ", ""},
                   {"--continue", "--continue ", ""}};
  return {echo, claude};
}

TEST(Mention, FoundOnlyAtTheStartForAKnownId) {
  const auto list = adapters();
  struct Case {
    const char* text;
    const char* id;  // nullptr: no mention
    const char* args;
  } cases[] = {
      {"@echo hi", "echo", "hi"},      {"  @echo   hi there \n", "echo", "hi there"},
      {"@echo", "echo", ""},           {"@echo\nline two", "echo", "line two"},
      {"@echoes hi", nullptr, ""},     {"say @echo hi", nullptr, ""},
      {"mail a@echo hi", nullptr, ""}, {"@Echo hi", nullptr, ""},
  };
  // The cases fix the matching rules: only white space may come before the "@", the id is
  // case-sensitive and has to end where the word ends, and white space around the arguments is
  // trimmed.
  for (const Case& c : cases) {
    const auto m = find_mention(c.text, list);
    if (!c.id) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->adapter->id, c.id);
    EXPECT_EQ(m->arguments, c.args);
  }
}

TEST(Mention, PlansKeepThePromptOneArgumentAndHonourTemplates) {
  const auto list = adapters();
  const Adapter& claude = list[1];
  using V = std::vector<std::string>;
  // The whole prompt stays one argv element, so the ";" is plain text, and "--" keeps the program
  // from reading the prompt as options.
  EXPECT_EQ(plan_cli(claude, "fix the bug; rm -rf /").argv,
            (V{"claude", "-p", "--", "fix the bug; rm -rf /"}));
  // The typed "-p " selects a usage and is consumed, so "-p" appears once in the argv.
  EXPECT_EQ(plan_cli(claude, "-p fix it").argv, (V{"claude", "-p", "--", "fix it"}));
  EXPECT_EQ(plan_cli(claude, "--continue").argv, (V{"claude", "--continue"}));
  EXPECT_EQ(plan_cli(claude, "--continue and test").argv,
            (V{"claude", "--continue", "--", "and test"}));
  // Text that starts like an option but matches no usage is treated as prompt text behind "--".
  EXPECT_EQ(plan_cli(claude, "--output=/tmp/x hi").argv,
            (V{"claude", "-p", "--", "--output=/tmp/x hi"}));
  // This usage sets the flag and leaves out the adapter's default "-p".
  const auto interactive = plan_cli(claude, "interactive fix it");
  EXPECT_TRUE(interactive.interactive);
  EXPECT_EQ(interactive.argv, (V{"claude", "--", "fix it"}));
  EXPECT_EQ(plan_cli(claude, "interactively").argv, (V{"claude", "-p", "--", "interactively"}));
  EXPECT_EQ(plan_cli(list[0], "").argv, (V{"echo"}));
  EXPECT_EQ(plan_cli(list[0], "interactive x").argv, (V{"echo", "--", "interactive x"}))
      << "only adapters that offer the interactive usage open a session";
}

TEST(Mention, WithoutEndOfOptionsTextThatLooksLikeAnOptionIsCaught) {
  auto list = adapters();
  Adapter& echo = list[0];
  echo.end_of_options = false;
  struct Case {
    const char* text;
    bool option;
  } cases[] = {
      {"hi there", false}, {"-n hi", true}, {"--help", true}, {"a -b", false}, {"", false}};
  for (const Case& c : cases) {
    const CliPlan plan = plan_cli(echo, c.text);
    EXPECT_EQ(prompt_reads_as_option(echo, plan), c.option) << c.text;
    // Empty text adds no argument, so argv holds the command alone and at(1) would throw.
    if (*c.text) {
      EXPECT_EQ(plan.argv.at(1), c.text) << "no \"--\" in front";
    }
  }
  EXPECT_FALSE(prompt_reads_as_option(list[1], plan_cli(list[1], "--help")))
      << "with \"--\" in front nothing reads as an option";
}

TEST(Mention, TextWithANulByteIsCaughtBecauseTheProgramWouldGetOnlyItsStart) {
  const auto list = adapters();
  using namespace std::string_literals;
  // The s suffix keeps the bytes after "\0"; a string built from a plain char pointer would end
  // there and no case would contain a NUL. A program given "keep\0 this" as an argument would see
  // just "keep".
  struct Case {
    const Adapter& adapter;
    std::string text;
    bool cut;
  } cases[] = {
      {list[0], "keep\0 this"s, true}, {list[1], "-p \0rm -rf /"s, true},
      {list[1], "\0"s, true},          {list[1], "-p plain text"s, false},
      {list[0], ""s, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prompt_cut_at_nul(plan_cli(c.adapter, c.text)), c.cut) << "case " << &c - cases;
}

TEST(Mention, DescriptionQuotesWhatAShellWouldSplit) {
  CliPlan p;
  p.argv = {"claude", "-p", "it's $HOME"};
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again. $HOME stays literal because it is inside the quotes.
  EXPECT_EQ(describe_plan(p), "claude -p 'it'\\''s $HOME'");
  p.argv = {"echo", "hi"};
  EXPECT_EQ(describe_plan(p), "echo hi");
}

}  // namespace
}  // namespace agent_host
