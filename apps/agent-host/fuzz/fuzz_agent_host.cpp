// libFuzzer entry for the agent host's parsers of model streams and configuration files. The
// first byte picks the parser; mentions and command planning have their own targets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0] % 4;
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
  } else {
    agent_host::load_config_text(input, "fuzz.toml", {"/nonexistent-home", "/nonexistent-bin"});
  }
  return 0;
}
