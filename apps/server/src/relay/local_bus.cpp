/*
 * Numbers each room's frames under mu_ and lets the log's callback announce them, so start must
 * have set events_ before a callback runs. Numbers in assigned may still be waiting in the log;
 * last_seq reports committed only.
 */
#include "relay/local_bus.hpp"

#include "relay/envelope.hpp"

namespace tessary::relay {

LocalBus::LocalBus(store::RelayLog& log) : log_(log), next_conn_id_(log.last_conn_id() + 1) {
  for (const auto& [room, seq] : log_.last_seqs()) {
    auto counter = std::make_shared<Counter>();
    // Both resume from the logged number: with 7 on record, last_seq answers 7 and the next frame
    // gets 8.
    counter->assigned = seq;
    counter->committed = seq;
    counters_.emplace(room, std::move(counter));
  }
}

void LocalBus::publish(const std::string& room, BusFrame frame) {
  std::lock_guard lock(mu_);
  auto& counter = counters_[room];
  if (!counter) counter = std::make_shared<Counter>();
  frame.seq = ++counter->assigned;
  // The log keeps a copy of the text; the frame itself travels on to on_frame.
  store::RetainedFrame kept{frame.seq, frame.ts, frame.conn_id,
                            sender_id(frame.device_id, frame.agent), frame.text};
  log_.append(room, std::move(kept), [this, counter, room, frame = std::move(frame)]() mutable {
    // Stored before on_frame, so a last_seq call made from there already counts this frame.
    counter->committed = frame.seq;
    events_->on_frame(room, std::move(frame));
  });
}

std::int64_t LocalBus::last_seq(const std::string& room) {
  std::lock_guard lock(mu_);
  auto it = counters_.find(room);
  return it == counters_.end() ? 0 : it->second->committed.load();
}

}  // namespace tessary::relay
