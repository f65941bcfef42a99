#pragma once
// Answers one plain HTTP request (everything but the two WebSocket upgrades).
#include <string>

#include "http/types.hpp"
#include "services.hpp"

namespace tessary::http {

Response handle(const Request& req, const std::string& client_ip, Services& s);
// A JSON refusal {"error": message} with CORS applied.
Response error_response(const Request& req, const Settings& s, bhttp::status status,
                        const std::string& message);

}  // namespace tessary::http
