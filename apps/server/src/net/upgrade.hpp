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
// Offered by clients that take the room's traffic wrapped (relay/envelope.hpp).
inline constexpr const char* kEnvelopeSubprotocol = "tessary.envelope.v1";
inline constexpr const char* kBearerSubprotocolPrefix = "tessary.bearer.";

// A relay refusal that the client must tell from a network failure: the upgrade is
// accepted and the socket closed at once with this code, before any other frame.
inline constexpr std::uint16_t kCloseNotMember = 4403;
// With 1013 (try again later): this node cannot serve rooms now; another may.
inline constexpr const char* kTryAgainReason = "room unavailable, try again later";
inline constexpr const char* kNotMemberReason = "not a member of this room";

struct RelayJoin {
  std::string room;
  std::string device;
  std::optional<std::string> account;  // the proven account (a "usr_" device)
  std::optional<std::int64_t> since;
  bool proven = false;
  bool answer_subprotocol = false;  // the client offered tessary.v1
  bool envelope = false;            // the client offered tessary.envelope.v1
  bool admitted = false;            // false: accepted only to be closed with kCloseNotMember
};

struct Refusal {
  http::bhttp::status status;
  std::string message;
};

// An agent host's credential: the operator's token, or one bound to an account.
struct AgentAuth {
  std::optional<std::string> account;
};

std::variant<RelayJoin, Refusal> check_relay_upgrade(const http::Request& req, Services& s);
std::variant<AgentAuth, Refusal> check_agent_upgrade(const http::Request& req, Services& s);

}  // namespace tessary::net
