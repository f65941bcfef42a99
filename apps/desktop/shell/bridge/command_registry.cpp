/*
 * Turns the relay's text into a call and runs the handler registered under its name, with every
 * expected error returned as a Failure. The map has no lock, and CommandQueue dispatches on its
 * worker, so commands must be added before calls are submitted.
 */
#include "bridge/command_registry.h"

#include <exception>
#include <utility>

namespace tessary {

Result<BridgeCall> parse_bridge_call(std::string_view message) {
  // With exceptions off, malformed text yields a discarded value, which the next check refuses.
  Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Failure{"invalid bridge message: expected a JSON object"};
  }
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) {
    return Failure{"invalid bridge message: the command name must be a text"};
  }
  BridgeCall call{cmd->get<std::string>(), nullptr};
  if (auto payload = parsed.find("payload"); payload != parsed.end()) {
    call.payload = std::move(*payload);
  }
  return call;
}

void CommandRegistry::add(std::string name, CommandHandler handler) {
  // Adding a name twice keeps the later handler.
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

Result<Json> CommandRegistry::dispatch(const BridgeCall& call) const {
  auto it = handlers_.find(call.command);
  if (it == handlers_.end()) return Failure{"unknown command: " + call.command};
  if (!call.payload.is_null() && !call.payload.is_object()) {
    return Failure{"invalid payload for " + call.command + ": expected a JSON object"};
  }
  try {
    // A null payload becomes {}, so handlers can look up members without a null check.
    return it->second(call.payload.is_null() ? Json::object() : call.payload);
  } catch (const std::exception& e) {
    return Failure{call.command + " failed: " + e.what()};
  } catch (...) {
    return Failure{call.command + " failed"};
  }
}

Result<std::string> text_member(const Json& payload, std::string_view command,
                                std::string_view member) {
  // On a payload that is not an object, find gives end(), so the same failure text covers it.
  auto it = payload.find(member);
  if (it == payload.end() || !it->is_string()) {
    return Failure{"invalid payload for " + std::string(command) + ": `" + std::string(member) +
                   "` must be a text"};
  }
  return it->get<std::string>();
}

}  // namespace tessary
