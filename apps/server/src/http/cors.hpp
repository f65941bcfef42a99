#pragma once
// Which browser origins may call the API and open sockets.
#include <string_view>

#include "http/types.hpp"
#include "settings.hpp"

namespace tessary::http {

bool origin_allowed(std::string_view origin, const Settings& s);
// Adds the CORS answer for an allowed origin; nothing for others (the browser then refuses).
void apply_cors(Response& res, std::string_view origin, const Settings& s);
// The answer to a preflight: 204 with the allowed methods and headers, 403 for other origins.
Response preflight(const Request& req, const Settings& s);

}  // namespace tessary::http
