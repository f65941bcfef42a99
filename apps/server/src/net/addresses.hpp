#pragma once
// Client addresses as limits count them, and blocks of addresses given in settings.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace tessary::net {

// The key a client address counts under: an IPv4 address (also one mapped into IPv6)
// as it is, an IPv6 address as its /64, since one host is routinely given a whole /64.
boost::asio::ip::address counted_as(const boost::asio::ip::address& a);

// Blocks of addresses: "10.0.0.0/8", "2001:db8::/48", or a single address.
class AddressBlocks {
 public:
  // A comma-separated list (empty: no block), or none when an item is not a block.
  static std::optional<AddressBlocks> parse(std::string_view list);

  bool contains(const boost::asio::ip::address& a) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace tessary::net
