#pragma once
// The relay's wrapped form of room traffic, for connections that ask for it with
// their subprotocol: every numbered frame comes with its number, the time it was
// committed and who sent it, and the connection is first told where the backlog
// ends. The frames themselves travel inside as strings, unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::relay {

// The sender id of the relay's own notices.
inline constexpr std::string_view kRelaySender = "relay";
// Agent hosts are known as this prefix and the device id of their hello.
inline constexpr std::string_view kAgentSenderPrefix = "agent:";

// Who sent a frame, as its recipients are told: the proven account id, the
// anonymous device id, "relay" for the relay's notices, or "agent:<device id>" for
// an agent host. The one place this rule is written.
std::string sender_id(std::string_view device_id, bool agent);

// `{"kind":"relay-envelope","seq":…,"ts":…,"conn_id":…|null,"device_id":"…","frame":"…"}`;
// a null conn_id for the relay's notices and frames kept from before conn ids were.
std::string envelope_json(std::int64_t seq, std::int64_t ts, std::optional<std::int64_t> conn_id,
                          std::string_view device_id, std::string_view frame);

struct Hello {
  std::int64_t conn_id = 0;
  std::string_view device_id;
  std::int64_t seq = 0;               // the room's last number when the connection joined
  std::optional<std::int64_t> since;  // what the connection asked to be replayed after
  std::int64_t first_seq = 0;         // the oldest number still retained; seq + 1 when none
};
std::string hello_json(const Hello& hello);

// The oldest number a newcomer can still be given: `oldest` retained, seq + 1 when
// nothing at or below seq is retained. Frames above seq reach it live anyway.
std::int64_t first_retained(std::optional<std::int64_t> oldest, std::int64_t seq);

// Appends `text` (UTF-8) as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessary::relay
