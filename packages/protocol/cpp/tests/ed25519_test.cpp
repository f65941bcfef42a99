#include "tessary/protocol/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/protocol/hex.hpp"

namespace tessary::protocol {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Ed25519Signer, RefusesSeedsOfTheWrongLength) {
  for (std::size_t n : {0, 31, 33}) {
    EXPECT_EQ(Ed25519Signer::from_seed(std::vector<std::uint8_t>(n)).error().message,
              "seed must be 32 bytes");
  }
}

TEST(Ed25519Verifier, RefusesKeysOfTheWrongLength) {
  EXPECT_EQ(Ed25519Verifier::from_public_key(std::vector<std::uint8_t>(31)).error().message,
            "public key must be 32 bytes");
}

TEST(Ed25519, SignsDeterministicallyAndVerifies) {
  const auto signer = Ed25519Signer::from_seed(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(signer);
  const auto message = bytes("{\"decision\":\"approve\"}");
  const Signature first = signer->sign(message);
  EXPECT_EQ(first, signer->sign(message));
  const auto verifier = Ed25519Verifier::from_public_key(signer->public_key());
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify(message, first));

  auto tampered = message;
  tampered[3] ^= 1;
  EXPECT_FALSE(verifier->verify(tampered, first));
  Signature bad_s = first;
  bad_s[40] ^= 1;
  EXPECT_FALSE(verifier->verify(message, bad_s));
  EXPECT_FALSE(verifier->verify(message, std::span(first).first(63)));
  EXPECT_FALSE(verifier->verify(message, {}));
}

}  // namespace
}  // namespace tessary::protocol
