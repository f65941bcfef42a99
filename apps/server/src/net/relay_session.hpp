#pragma once
// A person's socket in one room: frames in, frames of the others out.
#include "net/upgrade.hpp"
#include "net/ws_connection.hpp"

namespace tessary::net {

class RelaySession final : public WsConnection {
 public:
  RelaySession(beast::tcp_stream&& stream, Services& services, RelayJoin join);
  void evict() override;
  void unsent() override;

 protected:
  void on_open() override;
  void on_text(std::string text) override;
  void on_closed() override;

 private:
  std::shared_ptr<RelaySession> self() {
    return std::static_pointer_cast<RelaySession>(shared_from_this());
  }
  // Tells the room when a mentioned adapter id is neither an agent here nor a person.
  void check_mention(const std::string& id);

  Services& services_;
  RelayJoin join_;
  std::int64_t conn_id_;
};

}  // namespace tessary::net
