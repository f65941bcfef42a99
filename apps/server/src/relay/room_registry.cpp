#include "relay/room_registry.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "relay/envelope.hpp"

namespace tessary::relay {
namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

auto client_presence(const char* event, const MemberInfo& m) {
  return net::ws::text_frame(nlohmann::json{
      {"kind", "presence"},
      {"event", event},
      {"conn_id", m.conn_id},
      {"device_id", m.device_id}}.dump());
}

auto agent_presence(const std::string& room, const char* event, const MemberInfo& m) {
  return net::ws::text_frame(nlohmann::json{
      {"type", "presence"},
      {"room", room},
      {"event", event},
      {"conn_id", m.conn_id},
      {"device_id", m.device_id},
      {"proven", m.proven}}.dump());
}

// Presence in the form its recipient reads: agent hosts get it wrapped.
net::ws::OutFramePtr presence(const std::string& room, const char* event, const MemberInfo& m,
                              bool for_agent) {
  return for_agent ? agent_presence(room, event, m) : client_presence(event, m);
}

auto agent_frame(const std::string& room, const BusFrame& frame, const std::string& text) {
  nlohmann::json j{
      {"type", "frame"}, {"room", room}, {"seq", frame.seq}, {"ts", frame.ts}, {"text", text}};
  if (frame.conn_id) {
    j["conn_id"] = *frame.conn_id;
    j["device_id"] = frame.device_id;
    j["proven"] = frame.proven;
    j["agent"] = frame.agent;
  } else {
    j["conn_id"] = 0;
    j["device_id"] = "system";
    j["proven"] = false;
    j["agent"] = false;
  }
  return net::ws::text_frame(j.dump());
}

// A member on another node, in the form presence is told from.
MemberInfo info_of(const RemoteMember& m) {
  MemberInfo info;
  info.conn_id = m.conn_id;
  info.device_id = m.device_id;
  info.proven = m.proven;
  info.agent = m.agent;
  return info;
}

}  // namespace

RoomRegistry::RoomRegistry(Bus& bus) : bus_(bus) {}

RoomRegistry::Room* RoomRegistry::watched_locked(std::unique_lock<std::mutex>& lock,
                                                 const std::string& name, bool& took_up) {
  took_up = false;
  for (;;) {
    // Also for a room read already: a replay needs the bus. The bus logs its state.
    if (!bus_.healthy()) {
      auto it = rooms_.find(name);
      if (it != rooms_.end() && it->second.watch == Watch::none && it->second.members.empty()) {
        rooms_.erase(it);
      }
      return nullptr;
    }
    Room& room = rooms_[name];
    switch (room.watch) {
      case Watch::watched:
        return &room;
      case Watch::taking_up:
      case Watch::giving_up:
        // Another thread is at the bus for this room; `room` may be gone when it is done.
        watch_changed_.wait(lock);
        continue;
      case Watch::none:
        break;
    }
    room.watch = Watch::taking_up;
    lock.unlock();
    std::optional<std::int64_t> last;
    try {
      // Off the lock: frames of every room go on meanwhile, this one's included.
      last = bus_.watch(name);
    } catch (const BusError& e) {
      log::warn(e.what());
    }
    lock.lock();
    Room& now = rooms_[name];
    watch_changed_.notify_all();
    if (!last) {
      now.watch = Watch::none;
      if (now.members.empty()) rooms_.erase(name);
      return nullptr;
    }
    // Frames above `last` arrive through on_frame; those up to it are the replay's.
    now.last = std::max(now.last, *last);
    now.watch = Watch::watched;
    took_up = true;
    return &now;
  }
}

std::vector<RoomRegistry::Recipient> RoomRegistry::recipients_of(const Room& room) {
  std::vector<Recipient> out;
  for (const auto& m : room.members) {
    if (auto r = m.member.lock()) out.push_back({std::move(r), m.agent, m.envelope});
  }
  return out;
}

std::vector<RemoteMember> RoomRegistry::roster_locked(const Room& room) {
  std::vector<RemoteMember> out;
  for (const auto& m : room.members) {
    RemoteMember r{m.conn_id, m.device_id, m.proven, m.agent, {}};
    if (m.agent) {
      if (auto a = adapters_.find(m.owner); a != adapters_.end()) r.adapters = a->second;
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool RoomRegistry::join(const std::string& name, const MemberInfo& info,
                        std::optional<std::int64_t> since) {
  auto self = info.member.lock();
  if (!self) return true;
  std::vector<Recipient> others;
  std::vector<net::ws::OutFramePtr> told;  // presence for the newcomer, sent after any greeting
  std::int64_t upto = 0;
  bool replaying = false;
  bool took_up = false;  // this node just started reading the room
  {
    std::unique_lock lock(mu_);
    Room* room = watched_locked(lock, name, took_up);
    if (!room) return false;
    for (const auto& m : room->members) {
      told.push_back(presence(name, "joined", m, info.agent));
      if (auto other = m.member.lock()) others.push_back({std::move(other), m.agent, m.envelope});
    }
    for (const auto& r : room->remote) {
      told.push_back(presence(name, "joined", info_of(r.member), info.agent));
    }
    upto = room->last;
    // Frames numbered up to here are replayed; later ones, live, wait behind them.
    // An envelope connection always waits: its greeting needs the oldest retained
    // number, read with the backlog, and comes first.
    replaying = (since && *since < upto) || info.envelope;
    if (replaying) self->hold();
    room->members.push_back(info);
  }
  if (!info.envelope) {
    for (auto& f : told) self->deliver(std::move(f));
    told.clear();
  }
  announce(name, "joined", info, others);
  bus_.presence(name, {bus_.node(),
                       Presence::Kind::joined,
                       {{info.conn_id, info.device_id, info.proven, info.agent, {}}}});
  // Those already there on other nodes answer with their rosters.
  if (took_up) bus_.presence(name, {bus_.node(), Presence::Kind::call, {}});
  if (!replaying) return true;
  // Agent hosts never ask for a replay (they join without `since`).
  const auto after = since.value_or(upto);
  auto done = [self, info, since, upto, told = std::move(told)](store::Backlog backlog) {
    std::vector<net::ws::OutFramePtr> out;
    out.reserve(told.size() + backlog.frames.size() + 1);
    if (info.envelope) {
      out.push_back(net::ws::text_frame(hello_json(
          {info.conn_id, info.device_id, upto, since, first_retained(backlog.oldest, upto)})));
      out.insert(out.end(), told.begin(), told.end());
    }
    for (auto& f : backlog.frames) {
      if (info.envelope) {
        // Its device's earlier frames too: another window of the same
        // account, or this device before it reconnected.
        out.push_back(
            net::ws::text_frame(envelope_json(f.seq, f.ts, f.conn_id, f.device_id, f.text)));
      } else if (f.device_id != info.device_id) {
        out.push_back(net::ws::text_frame(std::move(f.text)));
      }
    }
    self->release(std::move(out));
  };
  bus_.replay(name, after, upto, std::move(done));
  return true;
}

void RoomRegistry::leave(const std::string& name, std::int64_t conn_id) {
  std::vector<Recipient> others;
  MemberInfo gone;
  bool give_up = false;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    auto& members = it->second.members;
    auto m = std::find_if(members.begin(), members.end(),
                          [&](const MemberInfo& m) { return m.conn_id == conn_id; });
    if (m == members.end()) return;
    gone = std::move(*m);
    members.erase(m);
    others = recipients_of(it->second);
    if (members.empty() && it->second.watch == Watch::watched) {
      // Joins wait until the bus has let the room go, then take it up anew.
      it->second.watch = Watch::giving_up;
      give_up = true;
    }
  }
  announce(name, "left", gone, others);
  bus_.presence(name, {bus_.node(),
                       Presence::Kind::left,
                       {{gone.conn_id, gone.device_id, gone.proven, gone.agent, {}}}});
  if (!give_up) return;
  bus_.unwatch(name);
  std::lock_guard lock(mu_);
  rooms_.erase(name);
  watch_changed_.notify_all();
}

void RoomRegistry::evict(const std::string& name, const std::string& account) {
  evict_here(name, account);
  // Its sockets on the other nodes too: they must not keep reading the room.
  bus_.evict(name, account);
}

void RoomRegistry::evict_here(const std::string& name, const std::string& account) {
  std::vector<std::shared_ptr<Member>> gone;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    for (const auto& m : it->second.members) {
      // An agent host on the account's token goes too: it entered as that account.
      const bool theirs = m.agent ? m.account == account : m.proven && m.device_id == account;
      if (!theirs) continue;
      if (auto member = m.member.lock()) gone.push_back(std::move(member));
    }
  }
  // Outside the lock: each leaves the room as its connection ends.
  for (const auto& m : gone) m->evict();
}

std::vector<RoomRegistry::Seat> RoomRegistry::seats() {
  std::vector<Seat> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, room] : rooms_) {
    for (const auto& m : room.members) {
      if (m.agent && !m.account.empty()) {
        out.push_back({name, m.account, true, m.member});
      } else if (!m.agent && m.proven) {
        out.push_back({name, m.device_id, false, m.member});
      }
    }
  }
  return out;
}

void RoomRegistry::depart() {
  std::vector<std::string> rooms;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, room] : rooms_) {
      if (!room.members.empty()) rooms.push_back(name);
    }
  }
  // A roster that lists no one: every member of this node left.
  for (const auto& name : rooms) bus_.presence(name, {bus_.node(), Presence::Kind::roster, {}});
}

void RoomRegistry::announce(const std::string& room, const char* event, const MemberInfo& who,
                            const std::vector<Recipient>& to) {
  // Each form is encoded once, and only when someone reads it.
  net::ws::OutFramePtr for_clients, for_agents;
  for (const auto& r : to) {
    // Presence is the same for envelope connections: it is not numbered.
    auto& frame = r.agent ? for_agents : for_clients;
    if (!frame) frame = presence(room, event, who, r.agent);
    r.member->deliver(frame);
  }
}

void RoomRegistry::publish(const std::string& name, std::int64_t sender_conn, std::string text) {
  BusFrame frame{0, now_ms(), sender_conn, {}, false, false, std::move(text)};
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    const auto& members = it->second.members;
    auto m = std::find_if(members.begin(), members.end(),
                          [&](const MemberInfo& m) { return m.conn_id == sender_conn; });
    // A socket that has left speaks for no one; above all not for the relay.
    if (m == members.end()) return;
    frame.device_id = m->device_id;
    frame.agent = m->agent;
    frame.proven = m->proven;
  }
  bus_.publish(name, std::move(frame));
}

void RoomRegistry::notice(const std::string& room, const std::string& text) {
  bus_.publish(room, {0, now_ms(), std::nullopt, std::string(kRelaySender), false, false,
                      nlohmann::json{{"kind", "system"}, {"text", text}}.dump()});
}

void RoomRegistry::deliver(const std::string& room, const BusFrame& frame,
                           const net::ws::OutFramePtr& for_clients,
                           const std::vector<Recipient>& recipients) {
  // Each form is encoded once, and only when someone reads it.
  net::ws::OutFramePtr for_agents, for_envelopes;
  for (const auto& r : recipients) {
    if (r.agent) {
      if (!for_agents) for_agents = agent_frame(room, frame, for_clients->payload);
      r.member->deliver(for_agents);
    } else if (r.envelope) {
      if (!for_envelopes) {
        for_envelopes = net::ws::text_frame(envelope_json(frame.seq, frame.ts, frame.conn_id,
                                                          sender_id(frame.device_id, frame.agent),
                                                          for_clients->payload));
      }
      r.member->deliver(for_envelopes);
    } else {
      r.member->deliver(for_clients);
    }
  }
}

void RoomRegistry::on_frame(const std::string& name, BusFrame frame) {
  std::vector<Recipient> recipients;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    // Replayed to whoever joined since, or already passed on.
    if (frame.seq <= room.last) return;
    room.last = frame.seq;
    recipients.reserve(room.members.size());
    for (const auto& m : room.members) {
      if (frame.conn_id && m.conn_id == *frame.conn_id) continue;
      if (auto r = m.member.lock()) recipients.push_back({std::move(r), m.agent, m.envelope});
    }
  }
  if (recipients.empty()) return;
  auto for_clients = net::ws::text_frame(std::move(frame.text));
  deliver(name, frame, for_clients, recipients);
}

void RoomRegistry::on_presence(const std::string& name, Presence news) {
  std::vector<std::pair<const char*, MemberInfo>> events;
  std::vector<Recipient> recipients;
  std::vector<RemoteMember> answer;
  bool answering = false;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    Room& room = it->second;
    room.heard[news.node] = now_ms();
    auto& remote = room.remote;
    auto find = [&](std::int64_t conn_id) {
      return std::find_if(remote.begin(), remote.end(), [&](const Remote& r) {
        return r.node == news.node && r.member.conn_id == conn_id;
      });
    };
    const auto info = info_of;
    switch (news.kind) {
      case Presence::Kind::call:
        answering = true;
        answer = roster_locked(room);
        break;
      case Presence::Kind::joined:
      case Presence::Kind::roster: {
        if (news.kind == Presence::Kind::roster) {
          // Whoever the node no longer lists has left.
          for (auto r = remote.begin(); r != remote.end();) {
            const bool listed =
                r->node != news.node ||
                std::any_of(news.members.begin(), news.members.end(),
                            [&](const RemoteMember& m) { return m.conn_id == r->member.conn_id; });
            if (listed) {
              ++r;
              continue;
            }
            events.emplace_back("left", info(r->member));
            r = remote.erase(r);
          }
        }
        for (auto& m : news.members) {
          if (auto known = find(m.conn_id); known != remote.end()) {
            known->member.adapters = std::move(m.adapters);
            continue;
          }
          events.emplace_back("joined", info(m));
          remote.push_back({news.node, std::move(m)});
        }
        break;
      }
      case Presence::Kind::left:
        for (const auto& m : news.members) {
          if (auto known = find(m.conn_id); known != remote.end()) {
            events.emplace_back("left", info(known->member));
            remote.erase(known);
          }
        }
        break;
    }
    if (!events.empty()) recipients = recipients_of(room);
  }
  for (const auto& [event, who] : events) announce(name, event, who, recipients);
  if (answering) bus_.presence(name, {bus_.node(), Presence::Kind::roster, std::move(answer)});
}

void RoomRegistry::on_evict(const std::string& room, const std::string& account) {
  evict_here(room, account);
}

void RoomRegistry::on_unsent(const std::string& room, std::int64_t conn_id) {
  std::shared_ptr<Member> sender;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    for (const auto& m : it->second.members) {
      if (m.conn_id == conn_id) sender = m.member.lock();
    }
  }
  if (sender) sender->unsent();
}

void RoomRegistry::on_tick() {
  // A node that said nothing of a room for this long is taken for dead.
  constexpr std::int64_t kSilentMs = 15000;
  const auto now = now_ms();
  std::vector<std::pair<std::string, std::vector<RemoteMember>>> rosters;
  struct Gone {
    std::string room;
    MemberInfo who;
    std::vector<Recipient> to;
  };
  std::vector<Gone> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, room] : rooms_) {
      rosters.emplace_back(name, roster_locked(room));
      for (auto h = room.heard.begin(); h != room.heard.end();) {
        if (now - h->second < kSilentMs) {
          ++h;
          continue;
        }
        std::vector<Recipient> to;
        for (auto r = room.remote.begin(); r != room.remote.end();) {
          if (r->node != h->first) {
            ++r;
            continue;
          }
          if (to.empty()) to = recipients_of(room);
          gone.push_back({name, info_of(r->member), to});
          r = room.remote.erase(r);
        }
        h = room.heard.erase(h);
      }
    }
  }
  for (auto& [room, members] : rosters) {
    bus_.presence(room, {bus_.node(), Presence::Kind::roster, std::move(members)});
  }
  for (const auto& g : gone) announce(g.room, "left", g.who, g.to);
}

void RoomRegistry::set_adapters(std::int64_t owner, std::vector<Adapter> adapters) {
  std::vector<std::pair<std::string, std::vector<RemoteMember>>> rosters;
  {
    std::lock_guard lock(mu_);
    adapters_[owner] = std::move(adapters);
    // The other nodes learn the offers with the rooms' rosters.
    for (const auto& [name, room] : rooms_) {
      for (const auto& m : room.members) {
        if (m.agent && m.owner == owner) {
          rosters.emplace_back(name, roster_locked(room));
          break;
        }
      }
    }
  }
  for (auto& [room, members] : rosters) {
    bus_.presence(room, {bus_.node(), Presence::Kind::roster, std::move(members)});
  }
}

void RoomRegistry::clear_adapters(std::int64_t owner) {
  std::lock_guard lock(mu_);
  adapters_.erase(owner);
}

std::vector<Adapter> RoomRegistry::adapters_locked(const std::string& name) {
  std::vector<Adapter> out;
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return out;
  auto add = [&](const std::vector<Adapter>& offered) {
    for (const auto& adapter : offered) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o.id == adapter.id;
      if (!seen) out.push_back(adapter);
    }
  };
  for (const auto& m : it->second.members) {
    if (!m.agent) continue;
    if (auto a = adapters_.find(m.owner); a != adapters_.end()) add(a->second);
  }
  // Agent hosts on other nodes serve the room as well.
  for (const auto& r : it->second.remote) {
    if (r.member.agent) add(r.member.adapters);
  }
  return out;
}

std::vector<Adapter> RoomRegistry::adapters(const std::string& room) {
  std::lock_guard lock(mu_);
  return adapters_locked(room);
}

bool RoomRegistry::offers(const std::string& room, const std::string& adapter_id) {
  std::lock_guard lock(mu_);
  for (const auto& a : adapters_locked(room)) {
    if (a.id == adapter_id) return true;
  }
  return false;
}

std::int64_t RoomRegistry::last_seq(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it != rooms_.end() && it->second.watch == Watch::watched) return it->second.last;
  }
  // A room this node does not read: the bus knows.
  return bus_.last_seq(name);
}

}  // namespace tessary::relay
