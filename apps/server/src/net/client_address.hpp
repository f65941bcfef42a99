#pragma once
// Which client a request comes from, when a trusted reverse proxy may say so.
#include <boost/asio/ip/address.hpp>
#include <string_view>

#include "http/types.hpp"
#include "net/addresses.hpp"

namespace tessary::net {

// The address of the client behind `peer`. Only a peer among `trusted` (reverse proxies)
// may name another: the client is then the rightmost hop of its `Forwarded` or
// `X-Forwarded-For` list that is not itself a trusted proxy, since every hop left of a
// proxy's own entry was written by whoever connected to it. A request with both headers, or
// a hop that names no address, leaves the client at the last trusted proxy: what the proxy
// wrote cannot be told from what its client sent.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer,
                                        std::string_view forwarded,
                                        std::string_view x_forwarded_for,
                                        const AddressBlocks& trusted);

// The same with both headers read from `req`; several lines of one header are one list.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer,
                                        const http::Request& req, const AddressBlocks& trusted);

}  // namespace tessary::net
