#pragma once
// An agent host's socket: joins rooms, announces adapters, and speaks into rooms.
// The wire format is written down in docs/agent-protocol.md.
#include <map>
#include <nlohmann/json.hpp>

#include "net/upgrade.hpp"
#include "net/ws_connection.hpp"
#include "relay/json_scan.hpp"
#include "services.hpp"

namespace tessary::net {

class AgentSession final : public WsConnection {
 public:
  AgentSession(beast::tcp_stream&& stream, Services& services, AgentAuth auth);

 protected:
  void on_open() override {}
  void on_text(std::string text) override;
  void on_closed() override;
  void evict() override;

 private:
  void on_hello(const nlohmann::json& msg);
  void on_adapters(const nlohmann::json& msg);
  void on_join(const nlohmann::json& msg);
  void on_leave(const nlohmann::json& msg);
  // type, id, room, text and frame, as spans of the message.
  void on_room_send(const relay::JsonPicked<5>& msg);
  // Stops reading while the relay log has more waiting than it keeps in memory.
  void wait_for_log();
  void on_pubkeys(const nlohmann::json& msg);
  // Checks a "rooms" list; an error text when it is not acceptable.
  std::optional<std::string> read_rooms(const nlohmann::json& msg, std::vector<std::string>& out);
  void join_rooms(const std::vector<std::string>& rooms);
  void send_json(const nlohmann::json& msg);
  // An error answer that echoes the message's id (null for none).
  void refuse(const std::string& error, const nlohmann::json& id);
  void fatal(const std::string& error);

  Services& services_;
  AgentAuth auth_;
  std::int64_t owner_;  // this connection's key for its adapters
  std::string device_id_;
  bool greeted_ = false;
  std::map<std::string, std::int64_t> rooms_;  // room -> conn_id
};

}  // namespace tessary::net
