#pragma once
// The server's half of the WebSocket opening handshake.
#include <boost/beast/http.hpp>
#include <optional>
#include <string>

#include "http/types.hpp"

namespace tessary::net::ws {

using UpgradeResponse = http::bhttp::response<http::bhttp::empty_body>;

// Why `req` is not an upgrade this server can answer, or nothing when it is.
std::optional<std::string> handshake_problem(const http::Request& req);
// The 101 answer to a request that has no handshake problem.
UpgradeResponse switching_protocols(const http::Request& req);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

}  // namespace tessary::net::ws
