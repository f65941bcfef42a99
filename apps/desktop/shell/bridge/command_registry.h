#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary {

// Member order matters to callers (status answers list their members in a fixed order).
using Json = nlohmann::ordered_json;

// A command takes its payload object (members are its named arguments) and answers with JSON
// or a failure text.
using CommandHandler = std::function<Result<Json>(const Json& payload)>;

// One call as it arrives from the page.
struct BridgeCall {
  std::string command;
  Json payload;  // an object, or null when the caller gave none
};

// Reads the text the page's relay posts: {"cmd": name, "payload": object or null}.
Result<BridgeCall> parse_bridge_call(std::string_view message);

// The registered commands by name.
class CommandRegistry {
 public:
  void add(std::string name, CommandHandler handler);

  // Runs the named command. An unregistered name, a payload that is not an object and an
  // exception thrown by a handler all become failure texts: nothing escapes to the caller.
  Result<Json> dispatch(const BridgeCall& call) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// Payload helpers for handlers: a named member that must be a text.
Result<std::string> text_member(const Json& payload, std::string_view command,
                                std::string_view member);

}  // namespace tessary
