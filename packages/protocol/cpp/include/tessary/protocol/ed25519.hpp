#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessary/protocol/expected.hpp"

namespace tessary::protocol {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Signature sign(std::span<const std::uint8_t> message) const = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // True only for a valid signature; never throws.
  virtual bool verify(std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) const = 0;
};

// Pure Ed25519 (RFC 8032) signer holding only its 32-byte seed, wiped on destruction.
class Ed25519Signer final : public Signer {
 public:
  // Fails with "seed must be 32 bytes".
  static Expected<Ed25519Signer> from_seed(std::span<const std::uint8_t> seed);

  Ed25519Signer(const Ed25519Signer&) = default;
  Ed25519Signer& operator=(const Ed25519Signer&) = default;
  ~Ed25519Signer() override;

  // Derived from the seed on each call.
  PublicKey public_key() const;
  // Deterministic: the same seed and message always give the same signature.
  Signature sign(std::span<const std::uint8_t> message) const override;

 private:
  explicit Ed25519Signer(std::span<const std::uint8_t, kSeedSize> seed);
  std::array<std::uint8_t, kSeedSize> seed_{};
};

// Ed25519 verifier with the ZIP 215 acceptance rules: unreduced point encodings are accepted, S
// must be below the group order, and the check is the cofactored [8][S]B = [8]R + [8][k]A. Every
// implementation that follows these rules accepts exactly the same signatures.
class Ed25519Verifier final : public Verifier {
 public:
  // Fails with "public key must be 32 bytes".
  static Expected<Ed25519Verifier> from_public_key(std::span<const std::uint8_t> public_key);

  bool verify(std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature) const override;

  const PublicKey& public_key() const { return public_key_; }

 private:
  explicit Ed25519Verifier(const PublicKey& public_key) : public_key_(public_key) {}
  PublicKey public_key_{};
};

}  // namespace tessary::protocol
