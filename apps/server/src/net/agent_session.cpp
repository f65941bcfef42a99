/*
 * Turns the text messages of an agent host's socket into calls on the room registry, and answers
 * those it refuses. The first message must be a hello, which names the device and lists rooms to
 * join. Until one is accepted a bad message ends the connection, later it only earns an error
 * reply. A send is read from spans of the received text, other messages are parsed whole. rooms_
 * holds the connection id under which this socket joined each room; publishing and leaving use it,
 * and closing the socket leaves every room still in it.
 */
#include "net/agent_session.hpp"

#include "relay/admission.hpp"
#include "relay/frame_inspect.hpp"
#include "relay/json_scan.hpp"
#include "util/validation.hpp"

namespace tessary::net {
namespace {

// One agent host serves a handful of rooms and adapters; these bounds keep a
// misbehaving one from filling the registry.
constexpr std::size_t kMaxRooms = 64;
constexpr std::size_t kMaxAdapters = 64;
constexpr int kProtocolVersion = 1;

// The members a send is read from, by position in kSendMembers.
enum SendMember : std::size_t { kType, kId, kRoom, kText, kFrame };
// The order must match SendMember, whose values index the picked result. The length also appears
// as the 5 in on_room_send's parameter type.
constexpr std::array<std::string_view, 5> kSendMembers{"type", "id", "room", "text", "frame"};
using SendMembers = relay::JsonPicked<kSendMembers.size()>;

std::optional<std::string> decoded(const std::optional<std::string_view>& value) {
  // An absent member and one that json_string does not accept both come out as none, so callers
  // need a single check.
  return value ? relay::json_string(*value) : std::nullopt;
}

// The id an answer echoes: the message's "id" when it is a string or a number;
// null otherwise.
nlohmann::json id_of(const SendMembers& msg) {
  const auto& id = msg[kId];
  // The first character settles a JSON value's type: a quote opens a string, a minus sign or digit
  // a number. An absent id becomes '\0' and falls out with objects, arrays, true and null, so none
  // of those is parsed.
  auto c = id ? id->front() : '\0';
  if (c != '"' && c != '-' && !(c >= '0' && c <= '9')) return nullptr;
  auto value = nlohmann::json::parse(*id, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nullptr : value;
}

// The same rule for a message that is already parsed: only a string or number id is echoed.
nlohmann::json id_of(const nlohmann::json& msg) {
  if (!msg.is_object()) return nullptr;
  auto id = msg.find("id");
  return id != msg.end() && (id->is_string() || id->is_number()) ? *id : nlohmann::json();
}

// The pointer refers into `msg` and must not outlive it; null when the member is missing or not a
// string.
const std::string* string_member(const nlohmann::json& msg, const char* name) {
  auto it = msg.find(name);
  return it != msg.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

AgentSession::AgentSession(beast::tcp_stream&& stream, Services& services, AgentAuth auth)
    : WsConnection(std::move(stream), services.settings.max_frame_bytes,
                   std::chrono::seconds(services.settings.frame_deadline_s)),
      services_(services),
      auth_(std::move(auth)),
      owner_(services.rooms.next_conn_id()) {}

void AgentSession::send_json(const nlohmann::json& msg) {
  // Error texts repeat names the peer sent. With the replace handler, bytes that are not UTF-8
  // become replacement characters, where the default handler would throw.
  deliver(ws::text_frame(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void AgentSession::refuse(const std::string& error, const nlohmann::json& id) {
  nlohmann::json reply{{"type", "error"}, {"error", error}};
  if (!id.is_null()) reply["id"] = id;
  send_json(reply);
}

// The error is queued before the close, so the peer can read it as a message too. It also serves
// as the close reason, which WebSocket limits to 123 bytes, so these texts must stay short.
void AgentSession::fatal(const std::string& error) {
  send_json({{"type", "error"}, {"error", error}});
  close_after_queue({websocket::close_code::policy_error, error});
}

void AgentSession::on_text(std::string text) {
  // Agent output streams through here: a send is read from spans of the text and
  // its frame passed on as sent, without a parsed copy; the rest are small.
  auto top = relay::json_members(text, kSendMembers);
  auto type = top ? decoded((*top)[kType]) : std::nullopt;
  if (!type) {
    if (!greeted_) return fatal("第一条消息必须是 hello");
    return refuse("消息必须是带 type 的 JSON 对象", top ? id_of(*top) : nlohmann::json());
  }
  // Tested before the send branch, so nothing can be published on a connection that has not said
  // hello.
  if (!greeted_ && *type != "hello") return fatal("第一条消息必须是 hello");
  if (*type == "send") return on_room_send(*top);
  // The scan accepts exactly what this parser accepts.
  auto msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Any other type was turned away above, so an ungreeted connection can only be here with a
  // hello.
  if (!greeted_) return on_hello(msg);
  if (*type == "adapters") return on_adapters(msg);
  if (*type == "join") return on_join(msg);
  if (*type == "leave") return on_leave(msg);
  if (*type == "pubkeys") return on_pubkeys(msg);
  if (*type == "hello") return refuse("hello 只能发送一次", id_of(msg));
  refuse("未知的消息类型: " + *type, id_of(msg));
}

// Ids are appended to `out` as they are checked: if the third is bad, the first two are already
// there, so callers drop `out` on an error. An empty array is accepted; the number of rooms and
// duplicates are left to the callers and join_rooms.
std::optional<std::string> AgentSession::read_rooms(const nlohmann::json& msg,
                                                    std::vector<std::string>& out) {
  auto rooms = msg.find("rooms");
  if (rooms == msg.end() || !rooms->is_array()) return "rooms 必须是数组";
  for (const auto& r : *rooms) {
    if (!r.is_string() || !validate::wire_id(r.get_ref<const std::string&>()))
      return "room id 无效";
    out.push_back(r.get<std::string>());
  }
  return std::nullopt;
}

void AgentSession::on_hello(const nlohmann::json& msg) {
  const auto* device = string_member(msg, "device_id");
  if (!device || !validate::wire_id(*device)) return fatal("device_id 无效");
  // rfind from position 0 tests only the start: "usr_1" is refused here, "my_usr_1" is not.
  if (device->rfind("usr_", 0) == 0) return fatal("Agent 的 device_id 不能以 usr_ 开头");
  std::vector<std::string> rooms;
  if (auto problem = read_rooms(msg, rooms)) return fatal(*problem);
  if (rooms.size() > kMaxRooms) return fatal("房间过多");
  // Nothing is stored until every check has passed. The device id must be set before join_rooms,
  // which puts it in the welcome and in each room's member info.
  device_id_ = *device;
  greeted_ = true;
  join_rooms(rooms);
}

void AgentSession::join_rooms(const std::vector<std::string>& rooms) {
  std::vector<std::pair<std::string, std::int64_t>> added;
  relay::Entrant entrant{auth_.account, true, !auth_.account};
  for (const auto& room : rooms) {
    // rooms_ grows inside this loop, so a room named twice in one list, or joined earlier, is
    // taken once. Joining it again would replace the connection id needed to leave it.
    if (rooms_.count(room) || rooms_.size() >= kMaxRooms) continue;
    if (!relay::admit(services_.memberships, room, entrant, now_ms())) {
      // One refused room does not stop the rest; its error goes out ahead of the welcome.
      refuse("无权加入房间: " + room, nullptr);
      continue;
    }
    auto conn_id = services_.rooms.next_conn_id();
    rooms_[room] = conn_id;
    added.emplace_back(room, conn_id);
  }
  // Lists all rooms of the connection, not just the new ones: with room a joined before and b
  // added now, the welcome names both.
  auto list = nlohmann::json::array();
  for (const auto& [room, conn] : rooms_) list.push_back({{"room", room}, {"conn_id", conn}});
  // The welcome goes out before the presence of those already in the rooms.
  send_json({{"type", "welcome"},
             {"version", kProtocolVersion},
             {"device_id", device_id_},
             {"rooms", list}});
  for (const auto& [room, conn_id] : added) {
    // Each room gets its own conn_id, while owner_ is the same in all of them and links the member
    // to this socket's adapters. The weak pointer keeps the registry from holding a closed session
    // alive.
    relay::MemberInfo info{.conn_id = conn_id,
                           .device_id = device_id_,
                           .agent = true,
                           .owner = owner_,
                           .member = weak_from_this(),
                           .account = auth_.account.value_or("")};
    services_.rooms.join(room, info, std::nullopt);
  }
}

void AgentSession::on_adapters(const nlohmann::json& msg) {
  auto list = msg.find("adapters");
  if (list == msg.end() || !list->is_array() || list->size() > kMaxAdapters) {
    return refuse("adapters 必须是数组（最多 64 个）", id_of(msg));
  }
  // Collected here first, so that one bad adapter refuses the whole list and leaves the registry
  // untouched.
  std::vector<relay::Adapter> adapters;
  for (const auto& a : *list) {
    auto parsed = relay::parse_adapter(a);
    if (auto* error = std::get_if<std::string>(&parsed)) return refuse(*error, id_of(msg));
    adapters.push_back(std::get<relay::Adapter>(std::move(parsed)));
  }
  services_.rooms.set_adapters(owner_, std::move(adapters));
}

void AgentSession::evict() {
  // Its account left one of its rooms. The agent host reconnects, and joining again leaves that
  // room out; a connection may not keep reading a room its account no longer belongs to.
  close_after_queue({static_cast<websocket::close_code>(kCloseNotMember), kNotMemberReason});
}

void AgentSession::on_join(const nlohmann::json& msg) {
  std::vector<std::string> rooms;
  if (auto problem = read_rooms(msg, rooms)) return refuse(*problem, id_of(msg));
  // Counts the list as sent, before join_rooms drops duplicates: with 60 rooms joined, a list of 5
  // makes 65 and is refused whole.
  if (rooms_.size() + rooms.size() > kMaxRooms) return refuse("房间过多", id_of(msg));
  join_rooms(rooms);
}

void AgentSession::on_leave(const nlohmann::json& msg) {
  std::vector<std::string> rooms;
  if (auto problem = read_rooms(msg, rooms)) return refuse(*problem, id_of(msg));
  for (const auto& room : rooms) {
    auto it = rooms_.find(room);
    // Leaving a room that is not joined is no error, which also covers a room named twice in the
    // list. Success sends no answer.
    if (it == rooms_.end()) continue;
    services_.rooms.leave(room, it->second);
    rooms_.erase(it);
  }
}

void AgentSession::on_room_send(const relay::JsonPicked<5>& msg) {
  auto room = decoded(msg[kRoom]);
  // A missing or non-string room ends up as end() too, so one test covers it and a room that was
  // never joined.
  auto joined = room ? rooms_.find(*room) : rooms_.end();
  if (joined == rooms_.end()) {
    return refuse("房间未加入: " + (room ? *room : std::string()), id_of(msg));
  }
  // When a message carries both, text wins and the frame is ignored.
  if (auto text = decoded(msg[kText])) {
    services_.rooms.publish(*room, joined->second, std::move(*text));
    return wait_for_log();
  }
  auto frame = msg[kFrame];
  // The span starts at the value itself, so its first character tells an object from any other
  // JSON value.
  if (!frame || frame->front() != '{') return refuse("send 需要 frame 对象或 text", id_of(msg));
  // Already checked as part of the whole message; read again for its own members.
  auto members = relay::json_members<1>(*frame, {"kind"});
  auto kind = members ? decoded((*members)[0]) : std::nullopt;
  if (!kind || !relay::agent_may_send(*kind)) {
    return refuse("不允许的 frame kind: " + (kind ? *kind : std::string()), id_of(msg));
  }
  // The span points into the text that on_text holds, so publish is given a string of its own,
  // byte for byte as sent.
  services_.rooms.publish(*room, joined->second, std::string(*frame));
  wait_for_log();
}

void AgentSession::wait_for_log() {
  // Output faster than the disk waits for it instead of filling memory.
  if (services_.rooms.backlogged() && services_.rooms.wait_for_room(resumer())) pause_reading();
}

void AgentSession::on_pubkeys(const nlohmann::json& msg) {
  const auto* user = string_member(msg, "user_id");
  if (!user) return refuse("user_id 必须是字符串", id_of(msg));
  std::vector<store::Pubkey> keys;
  try {
    keys = services_.accounts.pubkeys(*user);
  } catch (const store::DbError& e) {
    // Only a store that is unavailable or asks for a retry becomes an answer the agent host can
    // act on; other faults go on to the caller.
    if (e.fault != store::DbFault::kUnavailable && e.fault != store::DbFault::kRetry) throw;
    return refuse("暂时无法读取公钥，请稍后再试", id_of(msg));
  }
  auto list = nlohmann::json::array();
  for (const auto& k : keys) {
    // A revoked key is not filtered out here but sent with its revocation time. An absent label or
    // time is sent as null, so every entry has the same four members.
    list.push_back({{"pubkey_b64", k.pubkey_b64},
                    {"device_label", k.device_label ? nlohmann::json(*k.device_label) : nullptr},
                    {"created_at", k.created_at},
                    {"revoked_at", k.revoked_at ? nlohmann::json(*k.revoked_at) : nullptr}});
  }
  nlohmann::json reply{{"type", "pubkeys"}, {"user_id", *user}, {"pubkeys", list}};
  if (auto id = msg.find("id"); id != msg.end()) reply["id"] = *id;
  send_json(reply);
}

// Also correct for a connection that never got past hello: rooms_ is then empty. Adapters are
// keyed by owner_, so one call covers them for all rooms.
void AgentSession::on_closed() {
  for (const auto& [room, conn_id] : rooms_) services_.rooms.leave(room, conn_id);
  rooms_.clear();
  services_.rooms.clear_adapters(owner_);
}

}  // namespace tessary::net
