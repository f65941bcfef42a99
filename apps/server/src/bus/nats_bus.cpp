/*
 * Carries room frames, presence and evictions between server nodes over NATS. A published frame
 * goes into a JetStream stream, which numbers it and republishes it on a live subject; each node
 * watching the room, the sender included, queues it per room and one thread at a time hands it to
 * the event sink in number order, reading any gap back from the stream. Acknowledgements drive a
 * pending count that pauses and resumes senders. Construction connects and prepares the streams,
 * start() must come before watching or publishing because callbacks use its sink, and stop() ends
 * the threads before closing the connection.
 */
#include "bus/nats_bus.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "relay/envelope.hpp"
#include "util/crypto.hpp"
#include "util/secret_url.hpp"
#include "util/text.hpp"

namespace tessary::bus {
namespace {

// Every room's frames, and evictions, which every node reads.
constexpr const char* kStream = "TESSARY_ROOMS";
// set_up_streams() spells these subjects out again as literals ("tessary.room.*",
// "tessary.live..."), so a changed prefix has to change there too.
constexpr const char* kRoomPrefix = "tessary.room.";
// The stream republishes every frame it stored here, with its number and the room's
// previous one in headers; nodes read rooms from these.
constexpr const char* kLivePrefix = "tessary.live.";
// Stored in the same stream as the frames but outside "tessary.room.", so the republishing rule
// does not match it.
constexpr const char* kEvictSubject = "tessary.evict";
// Not among the stream's subjects: presence is delivered to whoever is subscribed at that moment
// and is not retained.
constexpr const char* kPresencePrefix = "tessary.presence.";
// Claimed blocks of conn ids: the stream keeps one message, its sequence counts the claims.
constexpr const char* kClaimStream = "TESSARY_CONN_IDS";
constexpr const char* kClaimSubject = "tessary.conn-ids";
// 2^20 ids per claim: 2^33 claims before ids leave the range JSON numbers hold exactly.
constexpr std::int64_t kConnBlock = std::int64_t{1} << 20;
// Replicas of a new stream: one per listed server, as far as a quorum needs.
constexpr std::int64_t kMaxReplicas = 3;
// Rosters go out this often; members of a node silent for kSilentTicks are given up.
constexpr std::chrono::seconds kTick{5};
// Published frames waiting for their acknowledgement; past the first bound the
// senders stop being read until it is down to the second.
constexpr std::int64_t kPendingHigh = 8192;
// The distance to kPendingHigh keeps senders from being paused and resumed on each single
// acknowledgement around one limit.
constexpr std::int64_t kPendingLow = 4096;
// How long a publish may wait for the stream before it counts as lost.
constexpr std::int64_t kPublishWaitMs = 10000;
// A replay waits this long for the next retained frame it knows exists.
constexpr std::int64_t kReplayWaitMs = 5000;
constexpr std::int64_t kConnectTimeoutMs = 2000;
// A stopping node waits this long for the bus to confirm what it published, twice at most:
// the whole stop must end within the process's limit (5 s), also with the bus gone.
constexpr std::int64_t kStopWaitMs = 1000;
// A replay waits for the next frame in slices of this, to notice the node stopping.
constexpr std::int64_t kReplaySliceMs = 250;
// Also the longest a stop waits for the reconnecting thread: closing the connection waits
// out its current delay.
constexpr std::int64_t kMaxReconnectDelayMs = 1000;
// What encode_frame adds to a frame at most, with the longest device id.
constexpr std::size_t kFrameHeaderBytes = 256;

// Prefers the client library's detailed text over the generic one for the status. The library
// keeps that text per thread, so this belongs on the thread whose call failed, before it makes
// another call.
std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  return last && *last ? last : natsStatus_GetText(s);
}

// Splits on commas and drops empty pieces: "a,,b" gives "a" and "b", and an empty string gives an
// empty list, which the constructor turns into an error.
std::vector<std::string> split_urls(const std::string& url) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=", a trailing comma leads to one last round with an empty piece, which is skipped;
  // start then passes the end and the loop stops.
  while (start <= url.size()) {
    auto comma = url.find(',', start);
    if (comma == std::string::npos) comma = url.size();
    if (comma > start) out.push_back(url.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Accepts lowercase digits only; any other character, uppercase A to F included, gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses room_token() behind a prefix: "tessary.room.6c6f" gives "lo". A foreign prefix, an odd
// number of digits or a non-hex character gives nullopt; nothing after the prefix gives an empty
// room name.
std::optional<std::string> room_of_subject(std::string_view subject, std::string_view prefix) {
  if (subject.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto hex = subject.substr(prefix.size());
  if (hex.size() % 2) return std::nullopt;
  std::string room;
  room.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    room.push_back(static_cast<char>(hi << 4 | lo));
  }
  return room;
}

// A view into the message's own buffer, valid only until natsMsg_Destroy(): callers parse or copy
// before they free the message.
std::string_view message_text(natsMsg* msg) {
  return {natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))};
}

const char* kind_name(relay::Presence::Kind kind) {
  switch (kind) {
    case relay::Presence::Kind::joined:
      return "joined";
    case relay::Presence::Kind::left:
      return "left";
    case relay::Presence::Kind::roster:
      return "roster";
    case relay::Presence::Kind::call:
      return "call";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a kind that was added but not handled.
  return "roster";
}

// Without a string node or a known kind the whole message is refused. Below that level it is
// lenient: a missing member list still gives the news with no members, and a faulty member or
// adapter is left out while the others stay.
std::optional<relay::Presence> parse_presence(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("node") || !j["node"].is_string()) return std::nullopt;
  relay::Presence news;
  news.node = j["node"].get<std::string>();
  const auto kind = j.value("kind", std::string());
  if (kind == "joined") {
    news.kind = relay::Presence::Kind::joined;
  } else if (kind == "left") {
    news.kind = relay::Presence::Kind::left;
  } else if (kind == "roster") {
    news.kind = relay::Presence::Kind::roster;
  } else if (kind == "call") {
    news.kind = relay::Presence::Kind::call;
  } else {
    return std::nullopt;
  }
  auto members = j.find("members");
  if (members == j.end() || !members->is_array()) return news;
  for (const auto& m : *members) {
    // value() supplies a null when conn_id is absent, and null is no integer, so one test covers
    // both a missing and a mistyped id.
    if (!m.is_object() || !m.value("conn_id", nlohmann::json()).is_number_integer()) continue;
    relay::RemoteMember r{m["conn_id"].get<std::int64_t>(),
                          m.value("device_id", std::string()),
                          m.value("proven", false),
                          m.value("agent", false),
                          {}};
    if (auto a = m.find("adapters"); a != m.end() && a->is_array()) {
      for (const auto& adapter : *a) {
        auto parsed = relay::parse_adapter(adapter);
        if (auto* ok = std::get_if<relay::Adapter>(&parsed)) r.adapters.push_back(std::move(*ok));
      }
    }
    news.members.push_back(std::move(r));
  }
  return news;
}

std::string presence_json(const relay::Presence& news) {
  auto members = nlohmann::json::array();
  for (const auto& m : news.members) {
    nlohmann::json j{{"conn_id", m.conn_id},
                     {"device_id", m.device_id},
                     {"proven", m.proven},
                     {"agent", m.agent}};
    // Left out when empty; parse_presence() reads a missing list as no adapters.
    if (!m.adapters.empty()) {
      auto list = nlohmann::json::array();
      for (const auto& a : m.adapters) list.push_back(relay::to_json(a));
      j["adapters"] = std::move(list);
    }
    members.push_back(std::move(j));
  }
  // The replace handler writes bytes that are not valid UTF-8 as the replacement character; the
  // default handler would throw and the news would not go out.
  return nlohmann::json{{"node", news.node}, {"kind", kind_name(news.kind)}, {"members", members}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The entire text must be one decimal number that fits 64 bits: "12" passes, while "12x", "+12",
// an empty text and an overflowing number give nullopt.
std::optional<std::int64_t> parse_number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string room_token(const std::string& room) { return text::hex(room); }

// "<ts> <conn id or -> <flags>\n<device id>\n<text>": ids carry no control characters.
std::string encode_frame(const relay::BusFrame& f) {
  std::string out;
  // Header and separators take at most 45 bytes: two numbers of up to 20 characters, two spaces,
  // one flag digit and two newlines. So 48 spares a second allocation.
  out.reserve(f.text.size() + f.device_id.size() + 48);
  out += std::to_string(f.ts);
  out += ' ';
  out += f.conn_id ? std::to_string(*f.conn_id) : std::string("-");
  out += ' ';
  // One digit holds both flags: agent adds 1, proven adds 2. A proven agent on connection 42 at
  // time 1700 with device "d1" and text "hi" becomes "1700 42 3\nd1\nhi".
  out += static_cast<char>('0' + (f.agent ? 1 : 0) + (f.proven ? 2 : 0));
  out += '\n';
  out += f.device_id;
  out += '\n';
  out += f.text;
  return out;
}

// Only the first two newlines separate fields, so the text may contain newlines of its own. The
// result owns copies, which lets callers free the message afterwards.
std::optional<relay::BusFrame> decode_frame(std::string_view body) {
  auto line = body.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  auto device_end = body.find('\n', line + 1);
  if (device_end == std::string_view::npos) return std::nullopt;
  auto head = body.substr(0, line);
  auto sp1 = head.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
  // Exactly one character must follow the second space. In "17 - 2" that space is at index 4 and
  // the head is 6 long, so it passes; a two-digit flags field would not.
  if (sp2 == std::string_view::npos || head.size() != sp2 + 2) return std::nullopt;
  relay::BusFrame f;
  auto ts = parse_number(head.substr(0, sp1));
  if (!ts) return std::nullopt;
  f.ts = *ts;
  auto conn = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // "-" stands for a frame without a connection and leaves conn_id unset; anything else has to be
  // a number.
  if (conn != "-") {
    auto id = parse_number(conn);
    if (!id) return std::nullopt;
    f.conn_id = *id;
  }
  const int flags = head[sp2 + 1] - '0';
  if (flags < 0 || flags > 3) return std::nullopt;
  f.agent = flags & 1;
  f.proven = flags & 2;
  f.device_id = std::string(body.substr(line + 1, device_end - line - 1));
  f.text = std::string(body.substr(device_end + 1));
  return f;
}

// Blocks until the server is reached and both streams and the first block of ids are in place, and
// throws BusError if any of that fails. The random node name is what later lets this node
// recognise its own presence news.
NatsBus::NatsBus(const std::string& url, NatsLimits limits)
    : url_(secret_url::masked(url)), node_(crypto::random_token(9)), limits_(limits) {
  auto urls = split_urls(url);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  auto fail = [&](const std::string& what, natsStatus s) {
    return relay::BusError("bus " + url_ + ": " + what + ": " + status_text(s));
  };
  // Callbacks of every subscription share a pool instead of a thread each.
  nats_SetMessageDeliveryPoolSize(2);
  // Each step runs only while the ones before it succeeded, so a single check after the chain
  // reports the first failure.
  natsStatus s = natsOptions_Create(&options_);
  if (s == NATS_OK && servers.empty()) s = NATS_INVALID_ARG;
  if (s == NATS_OK)
    s = natsOptions_SetServers(options_, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(options_, kConnectTimeoutMs);
  // -1 means retrying without end once a connection existed. The first connect is not retried: it
  // throws below.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, -1);
  // Makes this connection's subscriptions use the shared pool sized above. With just two threads
  // there, a slow callback holds up other rooms' deliveries.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options_, true);
  if (s == NATS_OK) {
    s = natsOptions_SetCustomReconnectDelay(
        options_,
        [](natsConnection*, int attempts, void*) -> int64_t {
          // Doubles per attempt up to the cap: attempt 1 waits 200 ms, attempt 3 waits 800 ms, and
          // attempt 4 would give 1600 ms and is cut to 1000. Bounding the shift at 6 keeps the
          // value from overflowing after many attempts.
          return std::min<std::int64_t>(kMaxReconnectDelayMs,
                                        std::int64_t{100} << std::min(attempts, 6));
        },
        nullptr);
  }
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options_, on_disconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options_, on_reconnected, this);
  if (s != NATS_OK) throw fail("invalid", s);
  s = natsConnection_Connect(&conn_, options_);
  if (s != NATS_OK) throw fail("unreachable", s);
  // The reconnect callback does not fire for the first connection, so the flag is set here.
  connected_ = true;
  jsOptions jo;
  jsOptions_Init(&jo);
  // Called for asynchronous publishes on js_ whether they succeed or fail; both outcomes are
  // needed to bring pending_ down again.
  jo.PublishAsync.AckHandler = on_ack;
  jo.PublishAsync.AckHandlerClosure = this;
  s = natsConnection_JetStream(&js_, conn_, &jo);
  if (s == NATS_OK) {
    // Closing the connection deletes the evictions' consumer with this context's wait: with the
    // bus away, a stop would wait it out in full.
    jsOptions quick;
    jsOptions_Init(&quick);
    quick.Wait = kStopWaitMs;
    s = natsConnection_JetStream(&evict_js_, conn_, &quick);
  }
  if (s != NATS_OK) throw fail("JetStream", s);
  set_up_streams();
  claim_conn_block();
  log::info("bus " + url_ + " connected as node " + node_);
  // Larger frames would be refused by the bus, one by one.
  const auto max_payload = natsConnection_GetMaxPayload(conn_);
  // A frame limit of 1048576 bytes needs a max_payload of at least 1048832. Falling short only
  // logs a warning, since smaller frames still pass.
  if (max_payload < static_cast<std::int64_t>(limits_.max_frame_bytes + kFrameHeaderBytes)) {
    log::warn("bus " + url_ + " takes messages up to " + std::to_string(max_payload) +
              " bytes, less than --max-frame-bytes: raise its max_payload");
  }
}

// stop() joins the threads and closes the connection first, so nothing uses the handles freed
// here. Both contexts belong to the connection and go before it.
NatsBus::~NatsBus() {
  stop();
  if (js_) jsCtx_Destroy(js_);
  if (evict_js_) jsCtx_Destroy(evict_js_);
  if (conn_) natsConnection_Destroy(conn_);
  if (options_) natsOptions_Destroy(options_);
}

// Creates each stream or brings an existing one in line with this node's settings, so among nodes
// with different limits those of the last one started hold.
void NatsBus::set_up_streams() {
  auto ensure = [this](jsStreamConfig& config) {
    jsErrCode code = static_cast<jsErrCode>(0);
    jsStreamInfo* info = nullptr;
    natsStatus s = js_GetStreamInfo(&info, js_, config.Name, nullptr, &code);
    if (s == NATS_OK) {
      // Its replicas are the operator's to choose; the limits follow the settings.
      config.Replicas = info->Config->Replicas;
      // The pointer is cleared after this: a failing update may leave it unset, and the shared
      // clean-up below would then free the old info twice.
      jsStreamInfo_Destroy(info);
      info = nullptr;
      s = js_UpdateStream(&info, js_, &config, nullptr, &code);
    } else if (s == NATS_NOT_FOUND) {
      s = js_AddStream(&info, js_, &config, nullptr, &code);
    }
    if (info) jsStreamInfo_Destroy(info);
    if (s != NATS_OK) {
      throw relay::BusError("bus " + url_ + ": stream " + config.Name + ": " + status_text(s));
    }
  };
  const auto replicas =
      std::min<std::int64_t>(kMaxReplicas, static_cast<std::int64_t>(split_urls(url_).size()));
  // "*" matches exactly one token, which suffices because a room's hex token contains no dot.
  const char* room_subjects[] = {"tessary.room.*", kEvictSubject};
  jsStreamConfig rooms;
  jsStreamConfig_Init(&rooms);
  rooms.Name = kStream;
  rooms.Subjects = room_subjects;
  rooms.SubjectsLen = 2;
  rooms.Storage = js_FileStorage;
  // Each room has its own subject, so this bounds every room separately, while MaxBytes bounds all
  // rooms together. With old messages discarded at the limit, a busy room can push out frames of
  // quiet ones.
  rooms.MaxMsgsPerSubject = limits_.frames_per_room;
  rooms.MaxBytes = limits_.total_bytes;
  rooms.Discard = js_DiscardOld;
  // replay_now() looks up a room's oldest frame with a direct get, which the server answers only
  // for streams that allow it.
  rooms.AllowDirect = true;
  rooms.Replicas = replicas;
  // "tessary.room.6c6f" comes out as "tessary.live.6c6f". The last field asks for the body as
  // well, not just headers. These copies are plain messages without redelivery, which is why
  // hand_on() checks for gaps.
  jsRePublish live{"tessary.room.*", "tessary.live.{{wildcard(1)}}", false};
  rooms.RePublish = &live;
  ensure(rooms);
  const char* claim_subjects[] = {kClaimSubject};
  jsStreamConfig claims;
  jsStreamConfig_Init(&claims);
  claims.Name = kClaimStream;
  claims.Subjects = claim_subjects;
  claims.SubjectsLen = 1;
  claims.Storage = js_FileStorage;
  // A new claim replaces the old message, but the stream's sequence keeps counting, and only the
  // sequence matters.
  claims.MaxMsgs = 1;
  claims.Replicas = replicas;
  ensure(claims);
}

// The stream gives each claim its own sequence number, so no two nodes get the same block and they
// need not talk to each other. The unused rest of a block is lost when a node stops.
void NatsBus::claim_conn_block() {
  // Called with conn_id_mu_ held, or before anyone else can call.
  jsErrCode code = static_cast<jsErrCode>(0);
  jsPubAck* ack = nullptr;
  natsStatus s = js_Publish(&ack, js_, kClaimSubject, node_.data(), static_cast<int>(node_.size()),
                            nullptr, &code);
  if (s != NATS_OK) throw relay::BusError("bus " + url_ + ": conn ids: " + status_text(s));
  const auto block = static_cast<std::int64_t>(ack->Sequence);
  jsPubAck_Destroy(ack);
  // Sequence 1 gives ids 1048576 to 2097151, sequence 2 starts at 2097152. Sequences begin at 1,
  // so ids below 1048576 are not handed out.
  next_conn_id_ = block * kConnBlock;
  block_end_ = next_conn_id_ + kConnBlock;
}

std::int64_t NatsBus::next_conn_id() {
  std::lock_guard lock(conn_id_mu_);
  // Goes to the bus once per 1048576 ids, with other callers waiting on the lock meanwhile. If the
  // claim throws, both bounds stay equal and the next call tries again.
  if (next_conn_id_ == block_end_) claim_conn_block();
  return next_conn_id_++;
}

void NatsBus::start(relay::BusEvents& events) {
  // Set before anything that can call back: the delivery callbacks and both threads use it without
  // a null check.
  events_ = &events;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStream;
  so.Ordered = true;
  // Only evictions stored from now on are delivered; those from before this node started are
  // skipped.
  so.Config.DeliverPolicy = js_DeliverNew;
  natsSubscription* sub = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      js_Subscribe(&sub, evict_js_, kEvictSubject, on_evict_message, this, nullptr, &so, &code);
  if (s != NATS_OK) throw relay::BusError("bus " + url_ + ": evictions: " + status_text(s));
  evictions_.reset(sub);
  // The threads start last, so a failed subscription throws with no thread running.
  ticker_ = std::thread([this] { run_ticks(); });
  replayer_ = std::thread([this] { run_replays(); });
}

// Must not be called from on_tick or a replay's callback, since those run on the threads joined
// here. A second call returns at once, even while the first is still at work.
void NatsBus::stop() {
  {
    std::lock_guard lock(work_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  // The replayer leaves only when its queue is empty, so replays already queued still get their
  // callback.
  if (replayer_.joinable()) replayer_.join();
  std::map<std::string, std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(watch_mu_);
    // Taken out under the lock and retired outside it, so retire() can take each watch's own lock
    // without nesting the two.
    watches.swap(watches_);
  }
  for (auto& [room, w] : watches) retire(*w);
  if (evictions_) natsSubscription_Unsubscribe(evictions_.get());
  // What was published still gets its acknowledgement before the connection goes; with the
  // bus away there is nobody to wait for, and the process must stop within its limit.
  if (conn_ && connected_) natsConnection_FlushTimeout(conn_, kStopWaitMs);
  if (js_ && connected_) {
    // Asynchronous publishes count as done once their acknowledgement came; on_ack keeps running
    // during this wait, so the event sink must still be alive.
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kStopWaitMs;
    js_PublishAsyncComplete(js_, &po);
  }
  if (conn_) natsConnection_Close(conn_);
  evictions_.reset();
}

// Returns the room's last number, 0 for an empty room. Frames up to it are left for replay(),
// frames above it arrive through on_frame. Because of the drain below, on_frame may run on the
// calling thread before this returns, so the caller must not hold a lock that on_frame takes.
std::int64_t NatsBus::watch(const std::string& room) {
  const auto token = room_token(room);
  auto w = std::make_shared<Watch>();
  w->room = room;
  std::shared_ptr<Watch> old;
  {
    std::lock_guard lock(watch_mu_);
    // Watching a room again replaces the earlier watch with a fresh one whose last number is
    // unknown.
    old = std::exchange(watches_[room], w);
  }
  if (old) retire(*old);
  // Removes the half-made watch, so a failed call leaves no subscription behind.
  auto fail = [&](natsStatus s) {
    unwatch(room);
    return relay::BusError("bus: room " + room + ": " + status_text(s));
  };
  // Read first, then the room's last number: nothing falls between the two.
  // The subscriptions are set under watch_mu_, which the delivery threads take to tell
  // this watch's messages from an older one's: a message may arrive before Subscribe returns.
  natsStatus s = NATS_OK;
  {
    std::lock_guard lock(watch_mu_);
    natsSubscription* frames = nullptr;
    s = natsConnection_Subscribe(&frames, conn_, (kLivePrefix + token).c_str(), on_room_message,
                                 this);
    w->frames.reset(frames);
    natsSubscription* presence = nullptr;
    if (s == NATS_OK) {
      s = natsConnection_Subscribe(&presence, conn_, (kPresencePrefix + token).c_str(),
                                   on_presence_message, this);
    }
    w->presence.reset(presence);
  }
  if (s != NATS_OK) throw fail(s);
  jsErrCode code = static_cast<jsErrCode>(0);
  natsMsg* last = nullptr;
  std::int64_t last_seq = 0;
  s = js_GetLastMsg(&last, js_, kStream, (kRoomPrefix + token).c_str(), nullptr, &code);
  if (s == NATS_OK) {
    last_seq = static_cast<std::int64_t>(natsMsg_GetSequence(last));
    natsMsg_Destroy(last);
  } else if (s != NATS_NOT_FOUND) {
    throw fail(s);
  }
  {
    std::lock_guard lock(w->mu);
    // Until now arrive() only queued, as last was -1. If 40 and 41 came in and the room's last
    // number is 40, hand_on() drops 40 as already covered and passes 41 on.
    w->last = last_seq;
    if (w->arrived.empty() || w->draining) return last_seq;
    w->draining = true;
  }
  drain(*w);
  return last_seq;
}

// Does nothing for a room that is not watched. A delivery thread may still hold the watch, and the
// shared pointer keeps it alive until that thread is through.
void NatsBus::unwatch(const std::string& room) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(watch_mu_);
    auto it = watches_.find(room);
    if (it == watches_.end()) return;
    w = std::move(it->second);
    watches_.erase(it);
  }
  retire(*w);
}

// A batch the drainer has already taken is still handed on, so on_frame can come for a room
// shortly after its watch ended.
void NatsBus::retire(Watch& w) {
  if (w.frames) natsSubscription_Unsubscribe(w.frames.get());
  if (w.presence) natsSubscription_Unsubscribe(w.presence.get());
  std::deque<natsMsg*> dropped;
  {
    std::lock_guard lock(w.mu);
    w.gone = true;
    // A drainer at work drops the rest itself.
    if (!w.draining) dropped.swap(w.arrived);
  }
  for (auto* msg : dropped) natsMsg_Destroy(msg);
}

void NatsBus::on_room_message(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  auto room = room_of_subject(natsMsg_GetSubject(msg), kLivePrefix);
  std::shared_ptr<Watch> w;
  if (room) {
    // A subscription given up while its messages were on the way says nothing any more.
    std::lock_guard lock(bus->watch_mu_);
    auto it = bus->watches_.find(*room);
    // After a room was watched anew, both subscriptions use the same subject; comparing the handle
    // keeps the older one's messages out of the new watch.
    if (it != bus->watches_.end() && it->second->frames.get() == sub) w = it->second;
  }
  if (!w) return natsMsg_Destroy(msg);
  bus->arrive(*w, msg);
}

// Takes ownership of the message: it is freed here, by retire() or by the drainer.
void NatsBus::arrive(Watch& w, natsMsg* msg) {
  {
    std::lock_guard lock(w.mu);
    if (w.gone) {
      natsMsg_Destroy(msg);
      return;
    }
    w.arrived.push_back(msg);
    // Before the room's last number is read, or while another thread hands frames on.
    if (w.last < 0 || w.draining) return;
    w.draining = true;
  }
  drain(w);
}

// Takes the whole queue at once and works through it unlocked, so new messages can queue up
// meanwhile. Only the drainer changes w.last during this time, which makes the local copy
// reliable.
void NatsBus::drain(Watch& w) {
  for (;;) {
    std::deque<natsMsg*> batch;
    std::int64_t last = 0;
    {
      std::lock_guard lock(w.mu);
      if (w.gone) {
        for (auto* msg : w.arrived) natsMsg_Destroy(msg);
        w.arrived.clear();
      }
      if (w.arrived.empty()) {
        // Cleared under the same lock that found the queue empty. A message queued right after
        // sees draining false and its own thread takes over, so none is left lying.
        w.draining = false;
        return;
      }
      batch.swap(w.arrived);
      last = w.last;
    }
    for (auto* msg : batch) last = hand_on(w, last, msg);
    std::lock_guard lock(w.mu);
    w.last = last;
  }
}

// Numbers are shared by all rooms, so a jump alone proves no loss; the header with the room's
// previous number does. With last 10, a message numbered 15 whose previous is 12 first fetches
// what the room has in 11 to 12, then goes out as 15. With previous 10 it goes out directly.
std::int64_t NatsBus::hand_on(Watch& w, std::int64_t last, natsMsg* msg) {
  const char* seq_text = nullptr;
  const char* previous_text = nullptr;
  std::optional<std::int64_t> seq, previous;
  if (natsMsgHeader_Get(msg, JSSequence, &seq_text) == NATS_OK) seq = parse_number(seq_text);
  if (natsMsgHeader_Get(msg, JSLastSequence, &previous_text) == NATS_OK) {
    previous = parse_number(previous_text);
  }
  // A number not above last was handed on before, or was covered by a gap read, and is dropped. So
  // is a message with a missing header or an unreadable body.
  auto frame = seq && previous && *seq > last ? decode_frame(message_text(msg)) : std::nullopt;
  natsMsg_Destroy(msg);
  if (!frame) return last;
  // Lost on the way (a reconnect): read from the stream what it still holds.
  if (*previous > last) {
    // This waits on the stream in the draining thread. Frames it cannot get are given up: the
    // returned number moves past them and they are not asked for again.
    for (auto& missed : read_range(w.room, last, *previous)) {
      last = missed.seq;
      events_->on_frame(w.room, std::move(missed));
    }
  }
  frame->seq = *seq;
  events_->on_frame(w.room, std::move(*frame));
  return *seq;
}

void NatsBus::on_presence_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  auto room = room_of_subject(natsMsg_GetSubject(msg), kPresencePrefix);
  auto news = room ? parse_presence(message_text(msg)) : std::nullopt;
  natsMsg_Destroy(msg);
  // Plain subjects also deliver to the node that published, so its own news is dropped by name.
  if (!news || news->node == bus->node_) return;
  bus->events_->on_presence(*room, std::move(*news));
}

// Has no check for the sending node: the node that called evict() learns of the removal this way
// too. A malformed body is ignored.
void NatsBus::on_evict_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  auto j = nlohmann::json::parse(message_text(msg), nullptr, /*allow_exceptions=*/false);
  natsMsg_Destroy(msg);
  if (!j.is_object() || !j.value("room", nlohmann::json()).is_string() ||
      !j.value("account", nlohmann::json()).is_string()) {
    return;
  }
  bus->events_->on_evict(j["room"].get<std::string>(), j["account"].get<std::string>());
}

// Does not wait for the stream and hands nothing to local members directly: they get the frame
// through the room's watch, numbered like everyone else's. A failure is reported through
// on_unsent, either from here or later from on_ack().
void NatsBus::publish(const std::string& room, relay::BusFrame frame) {
  const auto body = encode_frame(frame);
  const auto subject = kRoomPrefix + room_token(room);
  {
    std::lock_guard lock(pending_mu_);
    // Counted before sending, because the acknowledgement can come on another thread before
    // js_PublishAsync returns. The 8193rd pending frame sets the flag; publishing stays possible,
    // it is up to senders to pause.
    if (++pending_ > kPendingHigh) backlogged_ = true;
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kPublishWaitMs;
  natsStatus s =
      js_PublishAsync(js_, subject.c_str(), body.data(), static_cast<int>(body.size()), &po);
  if (s != NATS_OK) {
    // Never numbered, so nobody received it.
    acked();
    if (connected_) log::warn("bus publish failed: " + status_text(s));
    // Runs on the publishing thread, inside this call. Frames without a connection have nobody to
    // tell.
    if (frame.conn_id) events_->on_unsent(room, *frame.conn_id);
  }
}

// error is null on success. The message handed back is the one published, so the sender is read
// from its own body and no table of frames in flight is needed.
void NatsBus::on_ack(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* error, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  if (error) {
    if (bus->connected_) {
      log::warn(std::string("bus did not retain a frame: ") +
                (error->ErrText ? error->ErrText : natsStatus_GetText(error->Err)));
    }
    // Acknowledgements of evictions come here as well; their subject lacks the room prefix, so no
    // sender is looked for.
    auto room = room_of_subject(natsMsg_GetSubject(msg), kRoomPrefix);
    auto frame = decode_frame(message_text(msg));
    if (room && frame && frame->conn_id) bus->events_->on_unsent(*room, *frame->conn_id);
  }
  natsMsg_Destroy(msg);
  bus->acked();
}

// Must run exactly once for each increment of pending_, whether the publish was confirmed, refused
// or never left.
void NatsBus::acked() {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(pending_mu_);
    --pending_;
    if (backlogged_ && pending_ <= kPendingLow) {
      backlogged_ = false;
      resume.swap(waiting_for_room_);
    }
  }
  // Called without the lock, since a resumed sender may publish or wait again and both take
  // pending_mu_.
  for (auto& r : resume) r();
}

// False means there is no backlog and the callback was not kept, so the caller goes on by itself.
// True means it will be called once, on the thread that brings the count down to 4096. Deciding
// under the lock rules out registering just after the waiting list was emptied.
bool NatsBus::wait_for_room(std::function<void()> resume) {
  std::lock_guard lock(pending_mu_);
  if (!backlogged_) return false;
  waiting_for_room_.push_back(std::move(resume));
  return true;
}

// Only queues the work; reading and `done` happen on the replayer thread, one replay after
// another. The range excludes `after` and includes `upto`.
void NatsBus::replay(std::string room, std::int64_t after, std::int64_t upto, Replayed done) {
  {
    std::lock_guard lock(work_mu_);
    replays_.push_back([this, room = std::move(room), after, upto, done = std::move(done)] {
      replay_now(room, after, upto, done);
    });
  }
  work_cv_.notify_all();
}

void NatsBus::replay_now(const std::string& room, std::int64_t after, std::int64_t upto,
                         const Replayed& done) {
  store::Backlog out;
  const auto subject = kRoomPrefix + room_token(room);
  jsDirectGetMsgOptions first;
  jsDirectGetMsgOptions_Init(&first);
  // Asks for the first message on the room's subject at or after number 1, which is the oldest one
  // still retained.
  first.Sequence = 1;
  first.NextBySubject = subject.c_str();
  natsMsg* oldest = nullptr;
  natsStatus s = js_DirectGetMsg(&oldest, js_, kStream, nullptr, &first);
  if (s == NATS_OK) {
    out.oldest = static_cast<std::int64_t>(natsMsg_GetSequence(oldest));
    natsMsg_Destroy(oldest);
  } else if (s != NATS_NOT_FOUND) {
    log::error("bus replay of a room failed: " + status_text(s));
    return done({});
  }
  // Limits drop the oldest frames first: nothing up to `upto` is left when it is gone.
  if (after >= upto || !out.oldest || *out.oldest > upto) return done(std::move(out));
  for (auto& f : read_range(room, after, upto)) {
    auto from = relay::sender_id(f.device_id, f.agent);
    out.frames.push_back(
        store::RetainedFrame{f.seq, f.ts, f.conn_id, std::move(from), std::move(f.text)});
  }
  done(std::move(out));
}

// Blocks the calling thread, and on a failure or timeout returns what it has read so far. With
// after 10, upto 20 and room frames 12, 18 and 25 it returns 12 and 18, and 25 ends the loop.
std::vector<relay::BusFrame> NatsBus::read_range(const std::string& room, std::int64_t after,
                                                 std::int64_t upto) {
  std::vector<relay::BusFrame> out;
  if (after >= upto) return out;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStream;
  so.Ordered = true;
  so.Config.DeliverPolicy = js_DeliverByStartSequence;
  // Other rooms may own this number; the server starts with the room's first message at or above
  // it.
  so.Config.OptStartSeq = static_cast<std::uint64_t>(after + 1);
  natsSubscription* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s =
      js_SubscribeSync(&raw, js_, (kRoomPrefix + room_token(room)).c_str(), nullptr, &so, &code);
  if (s != NATS_OK) {
    log::error("bus could not read a room's frames: " + status_text(s));
    return out;
  }
  Sub sub(raw);
  for (;;) {
    natsMsg* msg = nullptr;
    // Up to 20 slices of 250 ms for each message; a message, an error or a stopping node ends the
    // wait early.
    for (std::int64_t waited = 0; waited < kReplayWaitMs; waited += kReplaySliceMs) {
      s = natsSubscription_NextMsg(&msg, sub.get(), kReplaySliceMs);
      if (s != NATS_TIMEOUT || stopping()) break;
    }
    if (s != NATS_OK) {
      // Also when retention dropped everything in the range meanwhile.
      if (s != NATS_TIMEOUT) log::warn("bus read of a room ended early: " + status_text(s));
      break;
    }
    jsMsgMetaData* meta = nullptr;
    // Stands for a message whose metadata cannot be read: being above upto, it is neither returned
    // nor followed by another read.
    std::int64_t seq = upto + 1;
    std::uint64_t pending = 0;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      seq = static_cast<std::int64_t>(meta->Sequence.Stream);
      pending = meta->NumPending;
      jsMsgMetaData_Destroy(meta);
    }
    if (seq <= upto) {
      if (auto f = decode_frame(message_text(msg))) {
        f->seq = seq;
        out.push_back(std::move(*f));
      }
    }
    natsMsg_Destroy(msg);
    // pending is what the consumer still has to deliver. Without that test, a range whose last
    // frame lies below upto would end in a full five-second wait.
    if (seq >= upto || pending == 0) break;
  }
  natsSubscription_Unsubscribe(sub.get());
  return out;
}

// Gives 0 for a room without frames and also when the lookup fails; the stream's real numbers
// start at 1.
std::int64_t NatsBus::last_seq(const std::string& room) {
  jsErrCode code = static_cast<jsErrCode>(0);
  natsMsg* last = nullptr;
  natsStatus s =
      js_GetLastMsg(&last, js_, kStream, (kRoomPrefix + room_token(room)).c_str(), nullptr, &code);
  if (s != NATS_OK) return 0;
  const auto seq = static_cast<std::int64_t>(natsMsg_GetSequence(last));
  natsMsg_Destroy(last);
  return seq;
}

// Sent without acknowledgement, and neither counted in pending_ nor checked for success.
void NatsBus::presence(const std::string& room, const relay::Presence& news) {
  const auto body = presence_json(news);
  natsConnection_Publish(conn_, (kPresencePrefix + room_token(room)).c_str(), body.data(),
                         static_cast<int>(body.size()));
}

void NatsBus::evict(const std::string& room, const std::string& account) {
  const auto body = nlohmann::json{{"room", room}, {"account", account}}.dump();
  {
    std::lock_guard lock(pending_mu_);
    // Counted because on_ack() calls acked() for evictions as well. Unlike publish(), this does
    // not set the backlog flag.
    ++pending_;
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = kPublishWaitMs;
  natsStatus s =
      js_PublishAsync(js_, kEvictSubject, body.data(), static_cast<int>(body.size()), &po);
  if (s != NATS_OK) {
    acked();
    log::error("bus could not pass on a removal from a room: " + status_text(s));
  }
}

// Takes work_mu_, so it must not be called with that lock held.
bool NatsBus::stopping() {
  std::lock_guard lock(work_mu_);
  return stopping_;
}

void NatsBus::run_ticks() {
  std::unique_lock lock(work_mu_);
  // The first tick comes after a full period, and each wait starts when on_tick has returned. A
  // stop ends the wait at once.
  while (!work_cv_.wait_for(lock, kTick, [this] { return stopping_; })) {
    // Released during the callback, so on_tick can queue a replay and stop() can set its flag.
    lock.unlock();
    events_->on_tick();
    lock.lock();
  }
}

void NatsBus::run_replays() {
  std::unique_lock lock(work_mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !replays_.empty(); });
    // Leaves only when stopping with nothing queued; a stop alone does not skip replays that are
    // waiting for their turn.
    if (replays_.empty()) return;
    auto next = std::move(replays_.front());
    replays_.pop_front();
    lock.unlock();
    next();
    lock.lock();
  }
}

void NatsBus::on_disconnected(natsConnection*, void* closure) {
  static_cast<NatsBus*>(closure)->state_changed(false);
}

void NatsBus::on_reconnected(natsConnection*, void* closure) {
  static_cast<NatsBus*>(closure)->state_changed(true);
}

void NatsBus::state_changed(bool connected) {
  // Repeated reports of the same state end here, so each change is logged once. The flag is
  // updated even during a stop, where only the log line is left out.
  if (connected_.exchange(connected) == connected) return;
  {
    std::lock_guard lock(work_mu_);
    if (stopping_) return;
  }
  if (connected) {
    log::info("bus " + url_ + " reconnected");
  } else {
    log::warn("bus " + url_ + " lost; serving degraded and reconnecting");
  }
}

}  // namespace tessary::bus
