/*
 * Decides by exact comparison with the configured list which origins get CORS headers. apply_cors
 * adds them to a reply built elsewhere, while preflight builds the whole reply and calls
 * apply_cors on it.
 */
#include "http/cors.hpp"

#include <algorithm>

namespace tessary::http {
namespace {

// Browsers may keep a preflight answer this long before asking again.
constexpr const char* kPreflightMaxAgeSeconds = "600";

}  // namespace

bool origin_allowed(std::string_view origin, const Settings& s) {
  return std::find(s.cors_origins.begin(), s.cors_origins.end(), origin) != s.cors_origins.end();
}

void apply_cors(Response& res, std::string_view origin, const Settings& s) {
  // Set even when the origin is refused or absent: the reply depends on Origin, so a shared cache
  // must not give one origin's copy to another.
  res.set(bhttp::field::vary, "Origin");
  if (origin.empty() || !origin_allowed(origin, s)) return;
  res.set(bhttp::field::access_control_allow_origin, origin);
}

Response preflight(const Request& req, const Settings& s) {
  auto origin = req[bhttp::field::origin];
  // A missing Origin header reads as an empty string and ends in 403.
  bool ok = !origin.empty() && origin_allowed(origin, s);
  Response res{ok ? bhttp::status::no_content : bhttp::status::forbidden, req.version()};
  apply_cors(res, origin, s);
  if (ok) {
    res.set(bhttp::field::access_control_allow_methods, "GET, POST, DELETE, OPTIONS");
    res.set(bhttp::field::access_control_allow_headers, "Content-Type, Authorization");
    res.set(bhttp::field::access_control_max_age, kPreflightMaxAgeSeconds);
  } else {
    res.set(bhttp::field::content_type, "application/json; charset=utf-8");
    res.body() = R"({"error":"不允许的来源"})";
  }
  res.prepare_payload();
  return res;
}

}  // namespace tessary::http
