#pragma once
// Decides whether a WebSocket upgrade may proceed, before it is accepted.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "http/types.hpp"
#include "services.hpp"

namespace tessary::net {

inline constexpr const char* kSubprotocol = "tessary.v1";
inline constexpr const char* kBearerSubprotocolPrefix = "tessary.bearer.";

struct RelayJoin {
  std::string room;
  std::string device;
  std::optional<std::int64_t> since;
  bool proven = false;
  bool answer_subprotocol = false;  // the client offered tessary.v1
};

struct Refusal {
  http::bhttp::status status;
  std::string message;
};

std::variant<RelayJoin, Refusal> check_relay_upgrade(const http::Request& req, Services& s);
std::optional<Refusal> check_agent_upgrade(const http::Request& req, const Settings& s);

}  // namespace tessary::net
