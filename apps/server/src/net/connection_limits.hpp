#pragma once
// How many connections the server holds at once, in all and per client address,
// so that no one peer can take every descriptor or the memory behind them.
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

 private:
  friend class ConnectionLimits;
  ConnectionSlot(ConnectionLimits* limits, boost::asio::ip::address address)
      : limits_(limits), address_(std::move(address)) {}
  ConnectionLimits* limits_ = nullptr;
  boost::asio::ip::address address_;
};

class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t total, std::size_t per_address)
      : max_total_(total), max_per_address_(per_address) {}

  // A slot for one more connection from `address`, or none when a limit is reached.
  // Callable from any thread.
  std::optional<ConnectionSlot> admit(const boost::asio::ip::address& address);
  std::size_t open() const;

 private:
  friend class ConnectionSlot;
  void release(const boost::asio::ip::address& address);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

}  // namespace tessary::net
