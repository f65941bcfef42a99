/*
 * Finds a request's client by walking a proxy header from its right end, where the nearest proxy
 * adds its entry, to the left. Both header forms first become the same list of hops, in which an
 * entry without a readable address stays as an empty hop: it must stop the walk, not be skipped.
 * The overload taking a request joins repeated header lines and leaves the decision to the other.
 */
#include "net/client_address.hpp"

#include <optional>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace tessary::net {
namespace {

namespace ip = boost::asio::ip;
using Hop = std::optional<ip::address>;

// Parts of `s` between separators that are not inside a quoted string.
std::vector<std::string_view> split_unquoted(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty, so empty input gives one empty part. After an unclosed
  // quote the rest stays one part.
  out.push_back(s.substr(start));
  return out;
}

// "192.0.2.7", "192.0.2.7:4711", "2001:db8::1", "[2001:db8::1]" or "[2001:db8::1]:4711";
// "unknown" and obfuscated names ("_hidden") name no address.
Hop node_address(std::string_view node) {
  auto s = text::trim(node);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    s = s.substr(1, s.size() - 2);
  }
  boost::system::error_code ec;
  // Brackets hold an IPv6 address; what follows them, such as a port, is not read.
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string::npos) return std::nullopt;
    auto a = ip::make_address_v6(s.substr(1, close - 1), ec);
    return ec ? std::nullopt : Hop(a);
  }
  // Tried whole before any port is cut off, since the colons of a bare IPv6 address mark no port.
  auto a = ip::make_address(s, ec);
  if (!ec) return a;
  auto colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  auto v4 = ip::make_address_v4(s.substr(0, colon), ec);
  return ec ? std::nullopt : Hop(v4);
}

// The for= of each element of a Forwarded header (RFC 7239).
std::vector<Hop> forwarded_hops(std::string_view header) {
  std::vector<Hop> hops;
  for (auto element : split_unquoted(header, ',')) {
    Hop hop;
    for (auto pair : split_unquoted(element, ';')) {
      auto eq = pair.find('=');
      if (eq != std::string_view::npos &&
          text::ascii_lower(text::trim(pair.substr(0, eq))) == "for") {
        hop = node_address(pair.substr(eq + 1));
      }
    }
    // Added even without a for=, to keep the element's place in the chain.
    hops.push_back(hop);
  }
  return hops;
}

std::vector<Hop> forwarded_for_hops(std::string_view header) {
  std::vector<Hop> hops;
  for (auto item : split_unquoted(header, ',')) hops.push_back(node_address(item));
  return hops;
}

std::string joined(const http::Request& req, std::string_view field) {
  std::string out;
  auto [first, last] = req.equal_range(field);
  for (auto line = first; line != last; ++line) {
    if (!out.empty()) out += ',';
    out.append(line->value());
  }
  return out;
}

}  // namespace

ip::address client_address(const ip::address& peer, std::string_view forwarded,
                           std::string_view x_forwarded_for, const AddressBlocks& trusted) {
  if (!trusted.contains(peer)) return peer;
  auto f = text::trim(forwarded);
  auto xff = text::trim(x_forwarded_for);
  // True when both are empty or both are present; either way there is no single list to follow.
  if (f.empty() == xff.empty()) return peer;
  auto hops = f.empty() ? forwarded_for_hops(xff) : forwarded_hops(f);
  auto client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!*hop) break;
    client = **hop;
    if (!trusted.contains(client)) break;
  }
  return client;
}

ip::address client_address(const ip::address& peer, const http::Request& req,
                           const AddressBlocks& trusted) {
  if (!trusted.contains(peer)) return peer;
  return client_address(peer, joined(req, "Forwarded"), joined(req, "X-Forwarded-For"), trusted);
}

}  // namespace tessary::net
