// tessary-protocol: canonical JSON, signing and block checks from the command line, for operators
// and for the cross-language tests of the client's implementation.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tessary/protocol/block.hpp"
#include "tessary/protocol/canonical_json.hpp"
#include "tessary/protocol/ed25519.hpp"
#include "tessary/protocol/hex.hpp"
#include "tessary/protocol/json_text.hpp"

namespace {

using namespace tessary::protocol;

constexpr const char* kUsage =
    "usage: tessary-protocol <command>\n"
    "  canonical                  JSON text on stdin, its canonical form on stdout\n"
    "  sign SEED_HEX              message on stdin, signature hex on stdout (the seed shows\n"
    "                             in the process list: use it with test seeds only)\n"
    "  verify PUBKEY_HEX SIG_HEX  message on stdin; exit 0 when valid, 1 when not\n"
    "  check-block                block on stdin; 'ok' or one violation per line\n";

// Stream-buffer iterators take the bytes as they come, whitespace included, so a trailing newline
// on stdin becomes part of the message that is signed or verified.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// The span borrows the string's buffer. Passing as_bytes(read_stdin()) straight into a call works
// because the temporary lives until the end of that full expression; a span kept in a variable
// would dangle.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int fail(const std::string& message, int code = 1) {
  std::cerr << message << "\n";
  return code;
}

int run_canonical() {
  const auto value = parse_json(read_stdin());
  if (!value) return fail(value.error().message);
  const auto text = canonical_json(*value);
  if (!text) return fail(text.error().message);
  // No newline is added, so stdout holds exactly the canonical bytes and can be compared or hashed
  // as it is.
  std::cout << *text;
  return 0;
}

int run_sign(std::string_view seed_hex) {
  // Arguments are checked before stdin is read, so a bad seed exits with 2 without waiting for
  // input.
  const auto seed = hex_to_bytes(seed_hex);
  if (!seed) return fail(seed.error().message, 2);
  const auto signer = Ed25519Signer::from_seed(*seed);
  if (!signer) return fail(signer.error().message, 2);
  std::cout << bytes_to_hex(signer->sign(as_bytes(read_stdin()))) << "\n";
  return 0;
}

int run_verify(std::string_view pubkey_hex, std::string_view sig_hex) {
  const auto pubkey = hex_to_bytes(pubkey_hex);
  if (!pubkey) return fail(pubkey.error().message, 2);
  const auto signature = hex_to_bytes(sig_hex);
  if (!signature) return fail(signature.error().message, 2);
  const auto verifier = Ed25519Verifier::from_public_key(*pubkey);
  if (!verifier) return fail(verifier.error().message, 2);
  // Malformed hex or an unusable key has already left with 2 by now; a signature that does not
  // match prints "invalid" and exits with 1.
  const bool valid = verifier->verify(as_bytes(read_stdin()), *signature);
  std::cout << (valid ? "valid" : "invalid") << "\n";
  return valid ? 0 : 1;
}

int run_check_block() {
  const auto value = parse_json(read_stdin());
  if (!value) return fail(value.error().message);
  const auto violations = check_block(*value);
  if (violations.empty()) {
    std::cout << "ok\n";
    return 0;
  }
  // Violations go to stdout, while text that does not parse is reported on stderr; both exit with
  // 1.
  for (const auto& v : violations) std::cout << to_string(v) << "\n";
  return 1;
}

}  // namespace

// Exit codes: 0 success; 1 the input failed (not canonicalisable, invalid signature, violations);
// 2 bad arguments.
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::string_view command = argc > 1 ? argv[1] : "";
  // argc counts the program name too, so sign needs exactly 3 and verify 4; a missing or surplus
  // argument falls through to the usage text and exit code 2.
  if (command == "canonical" && argc == 2) return run_canonical();
  if (command == "sign" && argc == 3) return run_sign(argv[2]);
  if (command == "verify" && argc == 4) return run_verify(argv[2], argv[3]);
  if (command == "check-block" && argc == 2) return run_check_block();
  std::cerr << kUsage;
  return 2;
}
