/*
 * Reduces peer addresses to a form that can be counted or compared with configured blocks. Both
 * counted_as() and contains() first turn a mapped IPv6 address back into IPv4, so a peer is
 * treated alike whichever kind of socket it came through. parse() stores blocks with their host
 * bits cleared, and contains() relies on that.
 */
#include "net/addresses.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"

namespace tessary::net {
namespace {

namespace ip = boost::asio::ip;

// A peer on a dual-stack socket arrives as ::ffff:a.b.c.d.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

constexpr unsigned short kCountedV6Prefix = 64;

}  // namespace

// IPv4 addresses count one by one, while IPv6 addresses that share their first 64 bits count as
// one.
ip::address counted_as(const ip::address& a) {
  auto plain = unmapped(a);
  if (plain.is_v4()) return plain;
  return ip::network_v6(plain.to_v6(), kCountedV6Prefix).canonical().address();
}

std::optional<AddressBlocks> AddressBlocks::parse(std::string_view list) {
  AddressBlocks out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = text::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // Empty items are skipped, so a trailing comma does no harm and an empty list gives no blocks;
    // one malformed item fails the whole list.
    if (item.empty()) continue;
    if (item.find('/') == std::string::npos) {
      item += item.find(':') == std::string::npos ? "/32" : "/128";
    }
    boost::system::error_code ec;
    if (item.find(':') == std::string::npos) {
      auto block = ip::make_network_v4(item, ec);
      if (ec) return std::nullopt;
      out.v4_.push_back(block.canonical());
    } else {
      auto block = ip::make_network_v6(item, ec);
      if (ec) return std::nullopt;
      out.v6_.push_back(block.canonical());
    }
  }
  return out;
}

bool AddressBlocks::contains(const ip::address& a) const {
  auto plain = unmapped(a);
  if (plain.is_v4()) {
    return std::any_of(v4_.begin(), v4_.end(), [&](const ip::network_v4& block) {
      // Cuts the address to the block's prefix length before comparing: with /8 only the first
      // octet has to match.
      return ip::network_v4(plain.to_v4(), block.prefix_length()).canonical() == block;
    });
  }
  return std::any_of(v6_.begin(), v6_.end(), [&](const ip::network_v6& block) {
    return ip::network_v6(plain.to_v6(), block.prefix_length()).canonical() == block;
  });
}

}  // namespace tessary::net
