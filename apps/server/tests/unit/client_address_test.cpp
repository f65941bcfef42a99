// Which address a request counts under, directly and behind trusted proxies.
#include "net/client_address.hpp"

#include <gtest/gtest.h>

#include "net/addresses.hpp"

using namespace tessary::net;
using boost::asio::ip::make_address;

namespace {

TEST(ClientAddress, TakesTheRightmostHopThatIsNotATrustedProxy) {
  auto trusted = *AddressBlocks::parse("10.0.0.0/8,fd00::/64,192.0.2.9");
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* x_forwarded_for;
    const char* client;
  };
  const Case cases[] = {
      // Not from a proxy: the headers are the client's own words.
      {"203.0.113.5", "", "198.51.100.1", "203.0.113.5"},
      {"203.0.113.5", "for=198.51.100.1", "", "203.0.113.5"},
      // From a proxy, with nothing to say: the proxy itself.
      {"10.0.0.2", "", "", "10.0.0.2"},
      {"10.0.0.2", "", " ", "10.0.0.2"},
      // What the client wrote before the proxy's own entry counts for nothing.
      {"10.0.0.2", "", "6.6.6.6, 198.51.100.1", "198.51.100.1"},
      {"10.0.0.2", "", "6.6.6.6, 198.51.100.1, 10.1.1.1, 192.0.2.9", "198.51.100.1"},
      {"10.0.0.2", "", "198.51.100.1:4711", "198.51.100.1"},
      {"10.0.0.2", "", "2001:db8::7", "2001:db8::7"},
      {"10.0.0.2", "", "[2001:db8::7]:443", "2001:db8::7"},
      {"10.0.0.2", "for=6.6.6.6, for=198.51.100.1;proto=https;by=10.0.0.2", "", "198.51.100.1"},
      {"10.0.0.2", R"(For="[2001:db8::7]:4711")", "", "2001:db8::7"},
      {"fd00::3", "for=198.51.100.1", "", "198.51.100.1"},
      {"::ffff:10.0.0.2", "", "198.51.100.1", "198.51.100.1"},
      // Only proxies: the leftmost of them.
      {"10.0.0.2", "", "10.0.0.3, 10.0.0.4", "10.0.0.3"},
      // A hop without an address stops the walk at the last trusted proxy.
      {"10.0.0.2", "", "198.51.100.1, garbage", "10.0.0.2"},
      {"10.0.0.2", "for=198.51.100.1, for=unknown", "", "10.0.0.2"},
      {"10.0.0.2", "for=198.51.100.1, for=_hidden, for=10.0.0.5", "", "10.0.0.5"},
      {"10.0.0.2", "for=198.51.100.1, proto=https", "", "10.0.0.2"},
      // Both headers: one came from the client, and which cannot be told.
      {"10.0.0.2", "for=198.51.100.1", "198.51.100.2", "10.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_address(make_address(c.peer), c.forwarded, c.x_forwarded_for, trusted),
              make_address(c.client))
        << c.peer << " | " << c.forwarded << " | " << c.x_forwarded_for;
  }
}

TEST(ClientAddress, ReadsEveryLineOfAHeader) {
  auto trusted = *AddressBlocks::parse("10.0.0.0/8");
  tessary::http::Request req;
  req.insert("X-Forwarded-For", "6.6.6.6");
  req.insert("X-Forwarded-For", "198.51.100.1, 10.0.0.9");
  EXPECT_EQ(client_address(make_address("10.0.0.2"), req, trusted), make_address("198.51.100.1"));
}

TEST(AddressBlocks, ParsesBlocksAndSingleAddresses) {
  auto blocks = AddressBlocks::parse("10.0.0.0/8, 192.0.2.9,2001:db8::/32,::1");
  ASSERT_TRUE(blocks);
  for (const char* in : {"10.255.0.1", "192.0.2.9", "2001:db8:ffff::1", "::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(blocks->contains(make_address(in))) << in;
  }
  for (const char* out : {"11.0.0.1", "192.0.2.10", "2001:db9::1", "::2"}) {
    EXPECT_FALSE(blocks->contains(make_address(out))) << out;
  }
  EXPECT_TRUE(AddressBlocks::parse("")->empty());
  for (const char* bad : {"10.0.0.0/33", "example.org", "10.0.0.0/8,nope", "::/129"}) {
    EXPECT_FALSE(AddressBlocks::parse(bad)) << bad;
  }
}

TEST(CountedAs, GroupsIpv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"198.51.100.1", "198.51.100.1"},
      {"::ffff:198.51.100.1", "198.51.100.1"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  for (const auto& c : cases) EXPECT_EQ(counted_as(make_address(c.address)).to_string(), c.key);
}

}  // namespace
