/*
 * Counts open connections in total and per address under one mutex. admit hands the counts it took
 * to a slot, which gives them back through release when it is destroyed or overwritten, so a
 * ConnectionLimits must outlive its slots.
 */
#include "net/connection_limits.hpp"

#include <utility>

#include "net/addresses.hpp"

namespace tessary::net {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    if (limits_) limits_->release(counted_);
    // Clearing the source keeps its destructor from releasing the same place twice.
    limits_ = std::exchange(other.limits_, nullptr);
    counted_ = std::move(other.counted_);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (limits_) limits_->release(counted_);
}

bool ConnectionSlot::count_for(const boost::asio::ip::address& client) {
  if (!limits_ || counted_) return true;
  auto key = counted_as(client);
  if (!limits_->take_share(key)) return false;
  // Set only once the share is taken, so release never returns one that was not.
  counted_ = key;
  return true;
}

std::optional<ConnectionSlot> ConnectionLimits::admit(const boost::asio::ip::address& peer,
                                                      bool proxy) {
  std::lock_guard lock(mu_);
  if (total_ >= max_total_) return std::nullopt;
  std::optional<boost::asio::ip::address> counted;
  if (!proxy) {
    counted = counted_as(peer);
    auto& count = per_address_[*counted];
    if (count >= max_per_address_) return std::nullopt;
    ++count;
  }
  // Raised only after both limits have passed, as a refusal creates no slot to lower it again.
  ++total_;
  return ConnectionSlot(this, std::move(counted));
}

bool ConnectionLimits::take_share(const boost::asio::ip::address& key) {
  std::lock_guard lock(mu_);
  auto& count = per_address_[key];
  if (count >= max_per_address_) return false;
  ++count;
  return true;
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

void ConnectionLimits::release(const std::optional<boost::asio::ip::address>& counted) {
  std::lock_guard lock(mu_);
  --total_;
  if (!counted) return;
  auto it = per_address_.find(*counted);
  // Erasing at zero keeps the map from growing with every address seen.
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace tessary::net
