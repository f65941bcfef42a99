#include "net/relay_session.hpp"

#include "relay/frame_inspect.hpp"

namespace tessary::net {

RelaySession::RelaySession(beast::tcp_stream&& stream, Services& services, RelayJoin join)
    : WsConnection(std::move(stream), services.settings.max_frame_bytes),
      services_(services),
      join_(std::move(join)),
      conn_id_(services.rooms.next_conn_id()) {}

void RelaySession::on_open() {
  relay::MemberInfo info{conn_id_, join_.device, join_.proven, false, 0, weak_from_this()};
  services_.rooms.join(join_.room, info, join_.since);
}

void RelaySession::on_text(std::string text) {
  // Presence, notices and agent frames come only from the relay and agent hosts.
  if (!relay::person_may_send(text)) return;
  services_.rooms.publish(join_.room, conn_id_, text);
  check_mention(text);
}

void RelaySession::check_mention(const std::string& text) {
  auto id = relay::leading_mention(text);
  if (!id || services_.rooms.offers(join_.room, *id)) return;
  // A person's handle is not an agent that went missing.
  if (services_.accounts.username_taken(*id)) return;
  services_.rooms.notice(join_.room, "此 Room 中没有名为 @" + *id + " 的 Agent 在线");
}

void RelaySession::on_closed() { services_.rooms.leave(join_.room, conn_id_); }

}  // namespace tessary::net
