#pragma once
// How many connections the server holds at once, in all and per client address (an IPv6
// client per /64), so that no one peer can take every descriptor or the memory behind them.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace tessary::net {

class ConnectionLimits;

// One admitted connection's place; giving it up (destruction) frees it.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept { *this = std::move(other); }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // Counts a connection that a trusted proxy opened against `client`'s share from now on;
  // false when that client has no place left. A slot that already counts for its peer stays.
  bool count_for(const boost::asio::ip::address& client);

 private:
  friend class ConnectionLimits;
  ConnectionSlot(ConnectionLimits* limits, std::optional<boost::asio::ip::address> counted)
      : limits_(limits), counted_(std::move(counted)) {}
  ConnectionLimits* limits_ = nullptr;
  std::optional<boost::asio::ip::address> counted_;  // whose share this takes, if anyone's
};

class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t total, std::size_t per_address)
      : max_total_(total), max_per_address_(per_address) {}

  // A slot for one more connection from `peer`, or none when a limit is reached. A trusted
  // proxy's connection (`proxy`) carries many clients' requests: it counts only in the total
  // until ConnectionSlot::count_for names its client. Callable from any thread.
  std::optional<ConnectionSlot> admit(const boost::asio::ip::address& peer, bool proxy = false);
  std::size_t open() const;

 private:
  friend class ConnectionSlot;
  bool take_share(const boost::asio::ip::address& key);
  void release(const std::optional<boost::asio::ip::address>& counted);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace tessary::net
