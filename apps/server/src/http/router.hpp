#pragma once
// Answers one plain HTTP request (everything but the two WebSocket upgrades).
#include <string>

#include "http/types.hpp"
#include "services.hpp"

namespace tessary::http {

Response handle(const Request& req, const std::string& client_ip, Services& s);
// Whether answering the request hashes a password; such requests run on their own pool.
bool hashes_password(const Request& req);
// The refusal when the hashing pool is full: 503 with Retry-After.
Response busy_response(const Request& req, const Settings& s);
// A JSON refusal {"error": message} with CORS applied.
Response error_response(const Request& req, const Settings& s, bhttp::status status,
                        const std::string& message);

}  // namespace tessary::http
