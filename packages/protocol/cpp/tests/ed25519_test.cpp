/*
 * Exercises Ed25519Signer and Ed25519Verifier: input lengths, a round trip with tampering, and a
 * randomized comparison with libsodium. Signers are built from a seed and verifiers from the
 * signer's public key; wrong lengths there give an Error, while a bad signature just makes verify
 * return false.
 */
#include "tessary/protocol/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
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
  // Turns the 'e' of "decision" into 'd', a change of one bit.
  tampered[3] ^= 1;
  EXPECT_FALSE(verifier->verify(tampered, first));
  Signature bad_s = first;
  // Byte 40 lies in S, the second half of the signature, so R stays intact.
  bad_s[40] ^= 1;
  EXPECT_FALSE(verifier->verify(message, bad_s));
  // A signature of the wrong length, even an empty one, is a plain false.
  EXPECT_FALSE(verifier->verify(message, std::span(first).first(63)));
  EXPECT_FALSE(verifier->verify(message, {}));
}

// Away from small-order points and unreduced encodings, which random bytes practically never hit,
// the ZIP 215 rules and libsodium's stricter ones agree: a differential check of the arithmetic.
TEST(Ed25519Verifier, AgreesWithLibsodiumOnRandomSignaturesAndCorruptions) {
  constexpr int kRounds = 300;
  // The fixed seed makes each run draw the same cases, so a failing round can be repeated.
  std::mt19937_64 rng(20240521);
  const auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  for (int round = 0; round < kRounds; ++round) {
    const auto signer = Ed25519Signer::from_seed(random_bytes(32));
    // Lengths run from 0 to 199, so an empty message can occur.
    const auto message = random_bytes(rng() % 200);
    const PublicKey pk = signer->public_key();
    Signature sig = signer->sign(message);
    const auto verifier = Ed25519Verifier::from_public_key(pk);
    ASSERT_TRUE(verifier->verify(message, sig));
    // Corrupt one bit of R, of S below its top bits, or of the key.
    PublicKey bad_pk = pk;
    const int where = static_cast<int>(rng() % 3);
    // The highest value, 251, is bit 3 of byte 31 in the chosen half, which leaves the top four
    // bits untouched.
    const int bit = static_cast<int>(rng() % 252);
    if (where == 0) sig[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    if (where == 1) sig[32 + bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    if (where == 2) bad_pk[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    // libsodium's answer is the expected value. bad_pk still equals pk unless the key was the part
    // corrupted, so one call covers the three cases.
    const bool sodium =
        crypto_sign_verify_detached(sig.data(), message.data(), message.size(), bad_pk.data()) == 0;
    // Using the result unchecked relies on from_public_key accepting a flipped key even when it
    // decodes to no curve point, leaving the refusal to verify.
    EXPECT_EQ(Ed25519Verifier::from_public_key(bad_pk)->verify(message, sig), sodium)
        << "round " << round;
  }
}

}  // namespace
}  // namespace tessary::protocol
