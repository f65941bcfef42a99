/*
 * Signs messages with Ed25519 through libsodium and verifies signatures by evaluating the group
 * equation itself under the ZIP 215 decoding rules. Both classes have factories that check the key
 * length and initialise libsodium, which signing and key derivation do not do again. The signer
 * derives its key pair from the seed on each call; the verifier holds the public key bytes and
 * decodes them in verify.
 */
#include "tessary/protocol/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "edwards25519.hpp"

namespace tessary::protocol {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no usable randomness or CPU setup.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

Ed25519Signer::Ed25519Signer(std::span<const std::uint8_t, kSeedSize> seed) {
  std::copy(seed.begin(), seed.end(), seed_.begin());
}

Ed25519Signer::~Ed25519Signer() { sodium_memzero(seed_.data(), seed_.size()); }

Expected<Ed25519Signer> Ed25519Signer::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return Error{"seed must be 32 bytes"};
  ensure_sodium();
  return Ed25519Signer(seed.first<kSeedSize>());
}

PublicKey Ed25519Signer::public_key() const {
  PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  // The expanded key contains the seed, so it is wiped with a call the compiler may not optimise
  // away.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

Signature Ed25519Signer::sign(std::span<const std::uint8_t> message) const {
  PublicKey pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  Signature sig{};
  // The length output can be null because a detached signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

// Checks only the length; bytes that decode to no curve point make verify return false later.
Expected<Ed25519Verifier> Ed25519Verifier::from_public_key(
    std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) return Error{"public key must be 32 bytes"};
  ensure_sodium();
  PublicKey pk{};
  std::copy(public_key.begin(), public_key.end(), pk.begin());
  return Ed25519Verifier(pk);
}

bool Ed25519Verifier::verify(std::span<const std::uint8_t> message,
                             std::span<const std::uint8_t> signature) const {
  using namespace detail;
  if (signature.size() != kSignatureSize) return false;
  const auto r_bytes = signature.first<32>();
  const auto s_bytes = signature.subspan<32, 32>();
  // S must be below L, or S + L would satisfy the same equation and give the message a second
  // signature.
  if (!scalar_is_canonical(s_bytes)) return false;
  const auto a = decode_point_zip215(public_key_);
  const auto r = decode_point_zip215(r_bytes);
  if (!a || !r) return false;

  // k = SHA-512(R || A || M) mod L, over the bytes exactly as received.
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r_bytes.data(), r_bytes.size());
  crypto_hash_sha512_update(&state, public_key_.data(), public_key_.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  Bytes32 k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());

  // [8]([S]B - [k]A - R) must be the identity.
  Point check = point_double_scalar_mul(point_base(), s_bytes, point_negate(*a), k);
  check = point_add(check, point_negate(*r));
  // Three doublings multiply by 8, the cofactor, which cancels any small-order difference.
  for (int i = 0; i < 3; ++i) check = point_double(check);
  return point_is_identity(check);
}

}  // namespace tessary::protocol
