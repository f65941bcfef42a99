#pragma once
// The shape of one JSON API call, independent of the transport.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::api {

struct Request {
  std::string method;
  std::vector<std::string> segments;  // percent-decoded path segments
  std::map<std::string, std::string> query;
  std::string body;
  std::optional<std::string> bearer;  // the token of "Authorization: Bearer …"
  std::string client_ip;
};

struct Response {
  int status = 200;
  nlohmann::json body;
};

// A refusal with the short Chinese message the client shows; thrown by handlers.
struct Error {
  Error(int status, std::string message, std::optional<std::int64_t> retry_after_s = std::nullopt)
      : status(status), message(std::move(message)), retry_after_s(retry_after_s) {}
  int status;
  std::string message;
  std::optional<std::int64_t> retry_after_s;  // sent as Retry-After
};

// Reads members of a JSON object body, refusing missing members and wrong types.
class JsonBody {
 public:
  explicit JsonBody(std::string_view text);

  std::string string(const char* name) const;
  std::optional<std::string> optional_string(const char* name) const;  // absent or null
  std::optional<std::int64_t> optional_integer(const char* name) const;
  bool has(const char* name) const;

 private:
  nlohmann::json json_;
};

// "Bearer xyz" -> "xyz".
std::optional<std::string> bearer_token(std::string_view authorization);

// True when the path is exactly the given pattern, ":x" matching any one segment.
bool matches(const std::vector<std::string>& segments,
             std::initializer_list<std::string_view> pattern);

}  // namespace tessary::api
