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

auto agent_frame(const std::string& room, std::int64_t seq, std::int64_t ts,
                 const MemberInfo* sender, const std::string& text) {
  nlohmann::json j{{"type", "frame"}, {"room", room}, {"seq", seq}, {"ts", ts}, {"text", text}};
  if (sender) {
    j["conn_id"] = sender->conn_id;
    j["device_id"] = sender->device_id;
    j["proven"] = sender->proven;
    j["agent"] = sender->agent;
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

RoomRegistry::RoomRegistry(store::RelayLog& log) : log_(&log) {
  next_conn_id_ = log_->last_conn_id() + 1;
  for (const auto& [room, seq] : log_->last_seqs()) {
    auto counter = std::make_shared<Counter>();
    counter->assigned = seq;
    counter->committed = seq;
    counters_.emplace(room, std::move(counter));
  }
}

RoomRegistry::RoomRegistry(Bus& bus) : bus_(&bus) {}

std::int64_t RoomRegistry::next_conn_id() {
  if (bus_) return bus_->next_conn_id();
  std::lock_guard lock(mu_);
  return next_conn_id_++;
}

std::shared_ptr<RoomRegistry::Counter> RoomRegistry::counter_locked(const std::string& name) {
  auto& counter = counters_[name];
  if (!counter) counter = std::make_shared<Counter>();
  return counter;
}

std::optional<bool> RoomRegistry::take_up(const std::string& name) {
  // Also for a room read already: a replay needs the bus. The bus logs its state.
  if (!bus_->healthy()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it != rooms_.end() && it->second.watched) return false;
  }
  std::int64_t last = 0;
  try {
    // Off the table's lock: frames of every other room go on meanwhile.
    last = bus_->watch(name);
  } catch (const BusError& e) {
    log::warn(e.what());
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  auto counter = counter_locked(name);
  // Frames above `last` arrive from the bus; those up to it are the replay's.
  if (counter->committed < last) {
    counter->committed = last;
    counter->assigned = last;
  }
  rooms_[name].watched = true;
  return true;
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
  std::vector<net::ws::OutFramePtr> present;  // an envelope connection's, sent after its greeting
  std::int64_t upto = 0;
  bool replaying = false;
  bool took_up = false;  // this node just started reading the room from the bus
  // Held until the member is in: the room's last member cannot give it up meanwhile.
  std::unique_lock<std::mutex> watching;
  if (bus_) {
    watching = std::unique_lock(watch_mu_);
    auto taken = take_up(name);
    if (!taken) return false;
    took_up = *taken;
  }
  {
    std::lock_guard lock(mu_);
    Room& room = rooms_[name];
    auto tell = [&](net::ws::OutFramePtr joined) {
      if (info.envelope) {
        present.push_back(std::move(joined));
      } else {
        self->deliver(std::move(joined));
      }
    };
    for (const auto& m : room.members) {
      tell(presence(name, "joined", m, info.agent));
      if (auto other = m.member.lock()) others.push_back({std::move(other), m.agent, m.envelope});
    }
    for (const auto& r : room.remote) {
      tell(presence(name, "joined", info_of(r.member), info.agent));
    }
    if (auto it = counters_.find(name); it != counters_.end()) {
      upto = bus_ ? it->second->committed.load() : it->second->assigned;
    }
    // Frames numbered up to here are replayed; later ones, live, wait behind them.
    // An envelope connection always waits: its greeting needs the oldest retained
    // number, read with the backlog, and comes first.
    replaying = (since && *since < upto) || info.envelope;
    if (replaying) self->hold();
    room.members.push_back(info);
  }
  if (watching) watching.unlock();
  announce(name, "joined", info, others);
  if (bus_) {
    bus_->presence(name, {bus_->node(),
                          Presence::Kind::joined,
                          {{info.conn_id, info.device_id, info.proven, info.agent, {}}}});
    // Those already there on other nodes answer with their rosters.
    if (took_up) bus_->presence(name, {bus_->node(), Presence::Kind::call, {}});
  }
  if (!replaying) return true;
  // Agent hosts never ask for a replay (they join without `since`).
  const auto after = since.value_or(upto);
  auto done = [self, info, since, upto, present = std::move(present)](store::Backlog backlog) {
    std::vector<net::ws::OutFramePtr> out;
    out.reserve(present.size() + backlog.frames.size() + 1);
    if (info.envelope) {
      out.push_back(net::ws::text_frame(hello_json(
          {info.conn_id, info.device_id, upto, since, first_retained(backlog.oldest, upto)})));
      out.insert(out.end(), present.begin(), present.end());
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
  if (bus_) {
    bus_->replay(name, after, upto, std::move(done));
  } else {
    log_->replay(name, after, upto, std::move(done));
  }
  return true;
}

void RoomRegistry::leave(const std::string& name, std::int64_t conn_id) {
  std::vector<Recipient> others;
  MemberInfo gone;
  bool empty = false;
  {
    std::lock_guard lock(mu_);
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    auto& members = it->second.members;
    bool found = false;
    for (auto m = members.begin(); m != members.end(); ++m) {
      if (m->conn_id == conn_id) {
        gone = *m;
        members.erase(m);
        found = true;
        break;
      }
    }
    if (!found) return;
    others = recipients_of(it->second);
    empty = members.empty();
    if (empty && !bus_) rooms_.erase(it);
  }
  announce(name, "left", gone, others);
  if (!bus_) return;
  bus_->presence(name, {bus_->node(),
                        Presence::Kind::left,
                        {{gone.conn_id, gone.device_id, gone.proven, gone.agent, {}}}});
  if (!empty) return;
  // Given up unless someone joined meanwhile; a join holds watch_mu_ until its member is in.
  std::lock_guard watching(watch_mu_);
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end() || !it->second.members.empty()) return;
  if (it->second.watched) bus_->unwatch(name);
  rooms_.erase(it);
}

void RoomRegistry::evict(const std::string& name, const std::string& account) {
  evict_here(name, account);
  // Its sockets on the other nodes too: they must not keep reading the room.
  if (bus_) bus_->evict(name, account);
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

void RoomRegistry::publish(const std::string& room, std::int64_t sender_conn, std::string text) {
  fan_out(room, std::move(text), sender_conn);
}

void RoomRegistry::notice(const std::string& room, const std::string& text) {
  // No connection has id 0: the notice goes to everyone, from the relay.
  fan_out(room, nlohmann::json{{"kind", "system"}, {"text", text}}.dump(), /*sender_conn=*/0);
}

void RoomRegistry::deliver(const std::string& room, std::int64_t seq, std::int64_t ts,
                           const MemberInfo* sender, std::optional<std::int64_t> conn_id,
                           const std::string& from, const net::ws::OutFramePtr& for_clients,
                           const std::vector<Recipient>& recipients) {
  // Each form is encoded once, and only when someone reads it.
  net::ws::OutFramePtr for_agents, for_envelopes;
  for (const auto& r : recipients) {
    if (r.agent) {
      if (!for_agents) for_agents = agent_frame(room, seq, ts, sender, for_clients->payload);
      r.member->deliver(for_agents);
    } else if (r.envelope) {
      if (!for_envelopes) {
        for_envelopes =
            net::ws::text_frame(envelope_json(seq, ts, conn_id, from, for_clients->payload));
      }
      r.member->deliver(for_envelopes);
    } else {
      r.member->deliver(for_clients);
    }
  }
}

void RoomRegistry::fan_out(const std::string& name, std::string text, std::int64_t sender_conn) {
  const std::int64_t ts = now_ms();
  if (bus_) {
    BusFrame frame{0, ts, std::nullopt, std::string(kRelaySender), false, false, std::move(text)};
    {
      std::lock_guard lock(mu_);
      if (auto it = rooms_.find(name); it != rooms_.end()) {
        for (const auto& m : it->second.members) {
          if (m.conn_id != sender_conn) continue;
          frame.conn_id = m.conn_id;
          frame.device_id = m.device_id;
          frame.agent = m.agent;
          frame.proven = m.proven;
          break;
        }
      }
    }
    // Passed on when it comes back numbered, here as on every other node.
    return bus_->publish(name, frame);
  }
  std::vector<Recipient> recipients;
  std::optional<MemberInfo> sender;
  // Encoded before the lock; the log keeps the text itself.
  auto for_clients = net::ws::text_frame(text);
  std::lock_guard lock(mu_);
  if (auto it = rooms_.find(name); it != rooms_.end()) {
    for (const auto& m : it->second.members) {
      if (m.conn_id == sender_conn) {
        sender = m;
      } else if (auto r = m.member.lock()) {
        recipients.push_back({std::move(r), m.agent, m.envelope});
      }
    }
  }
  auto counter = counter_locked(name);
  const std::int64_t seq = ++counter->assigned;
  const auto conn_id = sender ? std::optional(sender->conn_id) : std::nullopt;
  std::string from = sender ? sender_id(*sender) : std::string(kRelaySender);
  store::RetainedFrame frame{seq, ts, conn_id, from, std::move(text)};
  // Handed over under the lock, so the log holds each room's frames in number order.
  log_->append(name, std::move(frame),
               [counter, seq, ts, name, conn_id, from = std::move(from), sender = std::move(sender),
                recipients = std::move(recipients), for_clients = std::move(for_clients)] {
                 counter->committed = seq;
                 deliver(name, seq, ts, sender ? &*sender : nullptr, conn_id, from, for_clients,
                         recipients);
               });
}

void RoomRegistry::on_frame(const std::string& name, BusFrame frame) {
  std::vector<Recipient> recipients;
  std::optional<MemberInfo> sender;
  {
    std::lock_guard lock(mu_);
    auto counter = counter_locked(name);
    // Replayed to whoever joined since, or already passed on.
    if (frame.seq <= counter->committed) return;
    counter->committed = frame.seq;
    counter->assigned = frame.seq;
    auto it = rooms_.find(name);
    if (it == rooms_.end()) return;
    for (const auto& m : it->second.members) {
      if (frame.conn_id && m.conn_id == *frame.conn_id) {
        sender = m;
      } else if (auto r = m.member.lock()) {
        recipients.push_back({std::move(r), m.agent, m.envelope});
      }
    }
  }
  if (recipients.empty()) return;
  if (!sender && frame.conn_id) {
    sender = info_of({*frame.conn_id, frame.device_id, frame.proven, frame.agent, {}});
  }
  const std::string from =
      frame.agent ? std::string(kAgentSenderPrefix) + frame.device_id : frame.device_id;
  deliver(name, frame.seq, frame.ts, sender ? &*sender : nullptr, frame.conn_id, from,
          net::ws::text_frame(std::move(frame.text)), recipients);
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
  if (answering) bus_->presence(name, {bus_->node(), Presence::Kind::roster, std::move(answer)});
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
    bus_->presence(room, {bus_->node(), Presence::Kind::roster, std::move(members)});
  }
  for (const auto& g : gone) announce(g.room, "left", g.who, g.to);
}

void RoomRegistry::set_adapters(std::int64_t owner, std::vector<Adapter> adapters) {
  std::vector<std::pair<std::string, std::vector<RemoteMember>>> rosters;
  {
    std::lock_guard lock(mu_);
    adapters_[owner] = std::move(adapters);
    if (!bus_) return;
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
    bus_->presence(room, {bus_->node(), Presence::Kind::roster, std::move(members)});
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
    auto it = counters_.find(name);
    const bool current = !bus_ || [&] {
      auto room = rooms_.find(name);
      return room != rooms_.end() && room->second.watched;
    }();
    if (current) return it != counters_.end() ? it->second->committed.load() : 0;
  }
  // A room this node does not read: the bus knows.
  return bus_->last_seq(name);
}

}  // namespace tessary::relay
