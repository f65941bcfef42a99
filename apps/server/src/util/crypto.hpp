#pragma once
// Randomness, digests and password hashing (libsodium).
#include <optional>
#include <string>
#include <string_view>

namespace tessary::crypto {

// Calls sodium_init once; false when libsodium cannot start.
bool init();

// `bytes` random bytes as unpadded base64url: session tokens, invitation tokens.
std::string random_token(std::size_t bytes);
// Lower-case letters and digits, for account ids.
std::string random_id(std::size_t chars);

// SHA-256 as lowercase hex; session and link tokens are stored only in this form.
std::string sha256_hex(std::string_view data);
// The 32 digest bytes themselves.
std::string sha256(std::string_view data);

// Keyed BLAKE2b (16 bytes) as hex: a pseudonym of a value that cannot be reversed
// without the server's secret (used for the redeemer's address).
std::string keyed_hash_hex(std::string_view key, std::string_view data);

// argon2id in libsodium's self-describing string form.
std::optional<std::string> hash_password(std::string_view password);
bool verify_password(const std::string& hash, std::string_view password);

// Compares without leaking where the first difference is.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace tessary::crypto
