#include "net/relay_session.hpp"

#include "relay/frame_inspect.hpp"

namespace tessary::net {

RelaySession::RelaySession(beast::tcp_stream&& stream, Services& services, RelayJoin join)
    : WsConnection(std::move(stream),
                   join.proven ? services.settings.max_frame_bytes
                               : services.settings.max_anonymous_frame_bytes,
                   std::chrono::seconds(services.settings.frame_deadline_s)),
      services_(services),
      join_(std::move(join)),
      conn_id_(services.rooms.next_conn_id()) {}

void RelaySession::on_open() {
  if (!join_.admitted) {
    // Refused: the close is the only frame this socket ever carries.
    return close_after_queue(
        {static_cast<websocket::close_code>(kCloseNotMember), kNotMemberReason});
  }
  relay::MemberInfo info{.conn_id = conn_id_,
                         .device_id = join_.device,
                         .proven = join_.proven,
                         .member = weak_from_this(),
                         .envelope = join_.envelope};
  if (!services_.rooms.join(join_.room, info, join_.since)) {
    // Without its bus this node cannot say what the room holds: the client comes back, or
    // goes to another node.
    close_after_queue({websocket::close_code::try_again_later, kTryAgainReason});
  }
}

void RelaySession::evict() {
  // What was queued before goes out, then the same close a refused connection gets; nothing it
  // sends after the close is taken.
  close_after_queue({static_cast<websocket::close_code>(kCloseNotMember), kNotMemberReason});
}

void RelaySession::unsent() {
  // The client keeps what it sent until the room shows it, and sends it again on its next
  // connection.
  close_after_queue({websocket::close_code::try_again_later, kTryAgainReason});
}

void RelaySession::on_text(std::string text) {
  if (!join_.admitted) return;
  // Presence, envelopes, notices and agent frames come only from the relay and agent hosts.
  if (!relay::person_may_send(text)) return;
  auto mention = relay::leading_mention(text);
  services_.rooms.publish(join_.room, conn_id_, std::move(text));
  if (mention) check_mention(*mention);
  // A sender faster than the disk waits for it instead of filling memory.
  if (services_.rooms.backlogged() && services_.rooms.wait_for_room(resumer())) pause_reading();
}

void RelaySession::check_mention(const std::string& id) {
  if (services_.rooms.offers(join_.room, id)) return;
  // A person's handle is not an agent that went missing; without the database to tell, no
  // notice is better than a wrong one.
  try {
    if (services_.accounts.username_taken(id)) return;
  } catch (const store::DbError& e) {
    if (e.fault != store::DbFault::kUnavailable && e.fault != store::DbFault::kRetry) throw;
    return;
  }
  services_.rooms.notice(join_.room, "此 Room 中没有名为 @" + id + " 的 Agent 在线");
}

void RelaySession::on_closed() {
  if (join_.admitted) services_.rooms.leave(join_.room, conn_id_);
}

}  // namespace tessary::net
