/*
 * Turns a request body into checked field reads, and supplies the bearer-token parser and the path
 * matcher used around them. JsonBody's constructor lets only a JSON object through, which the
 * readers rely on when they look members up by name. Bad input is thrown as Error with status 400.
 */
#include "http/api.hpp"

namespace tessary::api {

JsonBody::JsonBody(std::string_view text) {
  if (text.empty()) throw Error{400, "请求体不能为空"};
  json_ = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json_.is_discarded()) throw Error{400, "请求体不是有效的 JSON"};
  if (!json_.is_object()) throw Error{400, "请求体必须是 JSON 对象"};
}

std::string JsonBody::string(const char* name) const {
  auto it = json_.find(name);
  if (it == json_.end() || it->is_null()) throw Error{400, std::string("缺少字段 ") + name};
  if (!it->is_string()) throw Error{400, std::string(name) + " 必须是字符串"};
  return it->get<std::string>();
}

std::optional<std::string> JsonBody::optional_string(const char* name) const {
  auto it = json_.find(name);
  if (it == json_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error{400, std::string(name) + " 必须是字符串"};
  return it->get<std::string>();
}

std::optional<std::int64_t> JsonBody::optional_integer(const char* name) const {
  auto it = json_.find(name);
  if (it == json_.end() || it->is_null()) return std::nullopt;
  // The library keeps large positive numbers as unsigned: 9223372036854775808 is one above
  // INT64_MAX and would not fit the result, so it is refused, as is 3.0, which parses as a float.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return it->get<std::int64_t>();
  }
  throw Error{400, std::string(name) + " 必须是整数"};
}

bool JsonBody::has(const char* name) const { return json_.contains(name); }

std::optional<std::string> bearer_token(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  // The bare 7-character prefix counts as no token, and the comparison is case-sensitive.
  if (authorization.size() <= kPrefix.size() ||
      authorization.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return std::string(authorization.substr(kPrefix.size()));
}

bool matches(const std::vector<std::string>& segments,
             std::initializer_list<std::string_view> pattern) {
  // Equal lengths keep segments[i] in range in the loop.
  if (segments.size() != pattern.size()) return false;
  std::size_t i = 0;
  for (auto p : pattern) {
    if (!(p.size() > 0 && p.front() == ':') && segments[i] != p) return false;
    if (p.size() > 0 && p.front() == ':' && segments[i].empty()) return false;
    ++i;
  }
  return true;
}

}  // namespace tessary::api
