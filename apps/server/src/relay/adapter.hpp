#pragma once
// An agent adapter as an agent host announces it and the adapters endpoint lists it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary::relay {

struct Adapter {
  std::string id;
  nlohmann::json description;  // text or null
  nlohmann::json usages;       // array of {label, template, description?, id?}
  std::string trust_scope;
};

// Checks one announced adapter and brings it into the listed form; an error text when invalid.
std::variant<Adapter, std::string> parse_adapter(const nlohmann::json& j);
nlohmann::json to_json(const Adapter& a);

}  // namespace tessary::relay
