// Turns a model service's streamed answer into text pieces, whatever the chunk boundaries.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace agent_host {

// The text at a dotted path such as "choices.0.delta.content"; numbers index lists.
std::optional<std::string> text_at_path(const nlohmann::json& doc, std::string_view path);

class StreamDecoder {
 public:
  StreamDecoder(StreamFormat format, std::string path);

  // Feeds the next bytes; returns the text pieces completed by them, in order. Bytes after the
  // end marker are ignored.
  std::vector<std::string> feed(std::string_view bytes);
  // The answer ends: a last line without its line break still counts.
  std::vector<std::string> finish();

  // The service said the answer is complete ([DONE], message_stop, "done": true).
  bool ended() const { return ended_; }
  // An error the service reported inside the stream, if any.
  const std::optional<std::string>& service_error() const { return error_; }

 private:
  void on_line(std::string_view line, std::vector<std::string>& out);
  void dispatch_event(std::vector<std::string>& out);
  void on_json(std::string_view text, std::vector<std::string>& out);

  StreamFormat format_;
  std::string path_;
  std::string line_;  // bytes of the unfinished line
  bool last_was_cr_ = false;
  std::string event_data_;  // SSE data lines of the current event
  bool has_data_ = false;
  bool ended_ = false;
  std::optional<std::string> error_;
};

}  // namespace agent_host
