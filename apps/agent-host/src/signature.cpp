/*
 * Checks an Ed25519 signature by viewing the three strings as raw bytes; a public key that yields
 * no verifier returns false, just as a bad signature does.
 */
#include "signature.h"

#include <cstdint>
#include <span>
#include <tessary/protocol/ed25519.hpp>

namespace agent_host {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool verify_ed25519(std::string_view pubkey, std::string_view message, std::string_view signature) {
  auto verifier = tessary::protocol::Ed25519Verifier::from_public_key(bytes(pubkey));
  return verifier && verifier->verify(bytes(message), bytes(signature));
}

}  // namespace agent_host
