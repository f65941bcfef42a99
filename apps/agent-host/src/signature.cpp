#include "signature.h"

#include <sodium.h>

namespace agent_host {

// Interim: libsodium's check until the protocol package's ZIP 215 verifier is linked.
bool verify_ed25519(std::string_view pubkey, std::string_view message, std::string_view signature) {
  if (pubkey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(pubkey.data())) == 0;
}

}  // namespace agent_host
