#include "net/connection_limits.hpp"

#include <utility>

namespace tessary::net {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    if (limits_) limits_->release(address_);
    limits_ = std::exchange(other.limits_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (limits_) limits_->release(address_);
}

std::optional<ConnectionSlot> ConnectionLimits::admit(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  if (total_ >= max_total_) return std::nullopt;
  auto& count = per_address_[address];
  if (count >= max_per_address_) return std::nullopt;
  ++count;
  ++total_;
  return ConnectionSlot(this, address);
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

void ConnectionLimits::release(const boost::asio::ip::address& address) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace tessary::net
