// libFuzzer entry for the agent host's parsers of outside input: model streams, configuration
// files and chat mentions. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config.h"
#include "mention.h"
#include "stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0] % 5;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  if (selector < 3) {
    static const agent_host::StreamFormat formats[] = {agent_host::StreamFormat::openai_sse,
                                                       agent_host::StreamFormat::anthropic_sse,
                                                       agent_host::StreamFormat::ndjson};
    agent_host::StreamDecoder d(formats[selector], "choices.0.delta.content");
    const size_t cut = input.empty() ? 0 : data[1] % (input.size() + 1);
    d.feed(input.substr(0, cut));
    d.feed(input.substr(cut));
    d.finish();
  } else if (selector == 3) {
    agent_host::load_config_text(input, "fuzz.toml", {"/nonexistent-home", "/nonexistent-bin"});
  } else {
    // A mention points into the adapter list, so the list outlives every input.
    static const std::vector<agent_host::Adapter> adapters = [] {
      agent_host::Adapter a;
      a.id = "claude";
      a.command = "claude";
      a.args = {"-p"};
      a.usages = {{"-p <prompt>", "-p ", ""}, {"interactive <prompt>", "interactive ", ""}};
      return std::vector{a};
    }();
    if (auto m = agent_host::find_mention(input, adapters))
      agent_host::describe_plan(agent_host::plan_cli(*m->adapter, m->arguments));
  }
  return 0;
}
