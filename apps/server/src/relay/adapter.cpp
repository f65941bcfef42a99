/*
 * Validates an announced adapter field by field and writes it back out as JSON. The first invalid
 * field ends parsing with an error text, so no partly filled adapter is returned. Only known keys
 * are copied; others are dropped silently.
 */
#include "relay/adapter.hpp"

#include <variant>

namespace tessary::relay {
namespace {

// The adapters menu shows a handful of entries; these bounds keep one announcement small.
constexpr std::size_t kMaxAdapterIdBytes = 64;
constexpr std::size_t kMaxUsages = 32;
// Counted in UTF-8 bytes, so Chinese text reaches it at about a third as many characters.
constexpr std::size_t kMaxTextBytes = 1024;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The type test must come first, as get_ref throws on a value that is not a string.
bool short_text(const nlohmann::json& j) {
  return j.is_string() && j.get_ref<const std::string&>().size() <= kMaxTextBytes;
}

}  // namespace

std::variant<Adapter, std::string> parse_adapter(const nlohmann::json& j) {
  if (!j.is_object()) return std::string("adapter 必须是对象");
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return std::string("adapter.id 必须是字符串");
  const auto& ids = id->get_ref<const std::string&>();
  if (ids.empty() || ids.size() > kMaxAdapterIdBytes) return std::string("adapter.id 长度无效");
  for (char c : ids) {
    if (!id_char(c)) return std::string("adapter.id 含有无效字符");
  }
  // A missing or null description stays null, and missing usages stay an empty array.
  Adapter a{ids, nullptr, nlohmann::json::array(), ""};
  if (auto d = j.find("description"); d != j.end() && !d->is_null()) {
    if (!short_text(*d)) return std::string("adapter.description 必须是字符串");
    a.description = *d;
  }
  // Required, unlike the description: null is refused, though an empty string passes.
  auto scope = j.find("trust_scope");
  if (scope == j.end() || !short_text(*scope))
    return std::string("adapter.trust_scope 必须是字符串");
  a.trust_scope = scope->get<std::string>();
  if (auto u = j.find("usages"); u != j.end() && !u->is_null()) {
    if (!u->is_array() || u->size() > kMaxUsages) return std::string("adapter.usages 无效");
    // One bad usage rejects the whole adapter.
    for (const auto& usage : *u) {
      if (!usage.is_object()) return std::string("usage 必须是对象");
      auto label = usage.find("label");
      if (label == usage.end() || !short_text(*label))
        return std::string("usage.label 必须是字符串");
      nlohmann::json out{{"label", *label}};
      auto tmpl = usage.find("template");
      if (tmpl != usage.end() && !tmpl->is_null()) {
        if (!short_text(*tmpl)) return std::string("usage.template 必须是字符串");
        out["template"] = *tmpl;
      } else {
        // Without a template the label and a space stand in: "ask" gives "ask ".
        out["template"] = label->get<std::string>() + " ";
      }
      // Absent or null keys are left out of the entry, not written as null.
      for (const char* key : {"description", "id"}) {
        if (auto v = usage.find(key); v != usage.end() && !v->is_null()) {
          if (!short_text(*v)) return std::string("usage.") + key + " 必须是字符串";
          out[key] = *v;
        }
      }
      a.usages.push_back(std::move(out));
    }
  }
  return a;
}

// The description key is present even when its value is null.
nlohmann::json to_json(const Adapter& a) {
  return {{"id", a.id},
          {"description", a.description},
          {"usages", a.usages},
          {"trust_scope", a.trust_scope}};
}

}  // namespace tessary::relay
