/*
 * Wraps libsodium for random values, digests, password hashes and secret comparison. Digests are
 * computed as raw bytes, and the hex and base64url forms come from the text helpers. init() has to
 * succeed before the other functions are used.
 */
#include "util/crypto.hpp"

#include <sodium.h>

#include "util/text.hpp"

namespace tessary::crypto {

// sodium_init returns 1 when it has already run, so a repeated call also counts as success.
bool init() { return sodium_init() >= 0; }

std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return text::base64url_encode(raw);
}

std::string random_id(std::size_t chars) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(chars, '\0');
  // randombytes_uniform picks each of the 36 characters equally often, which a plain modulo would
  // not; the -1 leaves out the terminating NUL.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256_hex(std::string_view data) { return text::hex(sha256(data)); }

std::string keyed_hash_hex(std::string_view key, std::string_view data) {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return text::hex({reinterpret_cast<const char*>(digest), sizeof digest});
}

// Each call draws a new salt, so equal passwords give different strings and must be checked with
// verify_password. Empty when hashing fails, typically for lack of memory.
std::optional<std::string> hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool verify_password(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool equal_secret(std::string_view a, std::string_view b) {
  // sodium_memcmp needs equal lengths; a difference in length returns early and so is not hidden.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessary::crypto
