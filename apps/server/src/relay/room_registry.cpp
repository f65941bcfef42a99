#include "relay/room_registry.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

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

}  // namespace

RoomRegistry::RoomRegistry(store::RelayLog& log) : log_(log) {
  next_conn_id_ = log_.last_conn_id() + 1;
  for (const auto& [room, seq] : log_.last_seqs()) {
    auto counter = std::make_shared<Counter>();
    counter->assigned = seq;
    counter->committed = seq;
    counters_.emplace(room, std::move(counter));
  }
}

std::int64_t RoomRegistry::next_conn_id() {
  std::lock_guard lock(mu_);
  return next_conn_id_++;
}

std::shared_ptr<RoomRegistry::Counter> RoomRegistry::counter_locked(const std::string& name) {
  auto& counter = counters_[name];
  if (!counter) counter = std::make_shared<Counter>();
  return counter;
}

void RoomRegistry::join(const std::string& name, const MemberInfo& info,
                        std::optional<std::int64_t> since) {
  auto self = info.member.lock();
  if (!self) return;
  std::vector<Recipient> others;
  std::vector<net::ws::OutFramePtr> present;  // an envelope connection's, sent after its greeting
  std::int64_t upto = 0;
  bool replaying = false;
  {
    std::lock_guard lock(mu_);
    Room& room = rooms_[name];
    for (const auto& m : room.members) {
      auto joined = presence(name, "joined", m, info.agent);
      if (info.envelope) {
        present.push_back(std::move(joined));
      } else {
        self->deliver(std::move(joined));
      }
      if (auto other = m.member.lock()) others.push_back({std::move(other), m.agent, m.envelope});
    }
    if (auto it = counters_.find(name); it != counters_.end()) upto = it->second->assigned;
    // Frames numbered up to here are replayed; later ones, live, wait behind them.
    // An envelope connection always waits: its greeting needs the oldest retained
    // number, read with the backlog, and comes first.
    replaying = (since && *since < upto) || info.envelope;
    if (replaying) self->hold();
    room.members.push_back(info);
  }
  announce(name, "joined", info, others);
  if (!replaying) return;
  // Agent hosts never ask for a replay (they join without `since`).
  const auto after = since.value_or(upto);
  log_.replay(
      name, after, upto,
      [self, info, since, upto, present = std::move(present)](store::Backlog backlog) {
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
      });
}

void RoomRegistry::leave(const std::string& name, std::int64_t conn_id) {
  std::vector<Recipient> others;
  MemberInfo gone;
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
    for (const auto& m : members) {
      if (auto other = m.member.lock()) others.push_back({std::move(other), m.agent, m.envelope});
    }
    if (members.empty()) rooms_.erase(it);
  }
  announce(name, "left", gone, others);
}

void RoomRegistry::evict(const std::string& name, const std::string& account) {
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

void RoomRegistry::fan_out(const std::string& name, std::string text, std::int64_t sender_conn) {
  std::vector<Recipient> recipients;
  std::optional<MemberInfo> sender;
  const std::int64_t ts = now_ms();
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
  log_.append(name, std::move(frame),
              [counter, seq, ts, name, conn_id, from = std::move(from), sender = std::move(sender),
               recipients = std::move(recipients), for_clients = std::move(for_clients)] {
                counter->committed = seq;
                // Each form is encoded once, and only when someone reads it.
                net::ws::OutFramePtr for_agents, for_envelopes;
                for (const auto& r : recipients) {
                  if (r.agent) {
                    if (!for_agents) {
                      for_agents = agent_frame(name, seq, ts, sender ? &*sender : nullptr,
                                               for_clients->payload);
                    }
                    r.member->deliver(for_agents);
                  } else if (r.envelope) {
                    if (!for_envelopes) {
                      for_envelopes = net::ws::text_frame(
                          envelope_json(seq, ts, conn_id, from, for_clients->payload));
                    }
                    r.member->deliver(for_envelopes);
                  } else {
                    r.member->deliver(for_clients);
                  }
                }
              });
}

void RoomRegistry::set_adapters(std::int64_t owner, std::vector<Adapter> adapters) {
  std::lock_guard lock(mu_);
  adapters_[owner] = std::move(adapters);
}

void RoomRegistry::clear_adapters(std::int64_t owner) {
  std::lock_guard lock(mu_);
  adapters_.erase(owner);
}

std::vector<Adapter> RoomRegistry::adapters_locked(const std::string& name) {
  std::vector<Adapter> out;
  auto it = rooms_.find(name);
  if (it == rooms_.end()) return out;
  for (const auto& m : it->second.members) {
    if (!m.agent) continue;
    auto a = adapters_.find(m.owner);
    if (a == adapters_.end()) continue;
    for (const auto& adapter : a->second) {
      bool seen = false;
      for (const auto& o : out) seen = seen || o.id == adapter.id;
      if (!seen) out.push_back(adapter);
    }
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
  std::lock_guard lock(mu_);
  auto it = counters_.find(name);
  return it != counters_.end() ? it->second->committed.load() : 0;
}

}  // namespace tessary::relay
