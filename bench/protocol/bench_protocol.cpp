// Canonical JSON and Ed25519 of the protocol library, each beside its baseline.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessary/protocol/canonical_json.hpp"
#include "tessary/protocol/ed25519.hpp"
#include "tessary/protocol/json_text.hpp"

namespace {

using namespace tessary::protocol;

// The name must be that of a fixture holding valid JSON, because the parse result is dereferenced
// directly.
nlohmann::json fixture(const char* name) {
  std::ifstream file(std::string(TESSARY_BENCH_FIXTURES) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return *parse_json(text.str());
}

// Reading and parsing happen before the loop, so only serialisation is timed; DoNotOptimize keeps
// the unused result from being optimised away.
void canonical(benchmark::State& state, const char* name) {
  const auto value = fixture(name);
  for (auto _ : state) benchmark::DoNotOptimize(canonical_json(value));
}

// Baseline for canonical: the JSON library's own dump of the same value, so the gap between them
// is the price of the canonical form.
void dump(benchmark::State& state, const char* name) {
  const auto value = fixture(name);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}

BENCHMARK_CAPTURE(canonical, approval, "approval.json");
BENCHMARK_CAPTURE(dump, approval, "approval.json");
BENCHMARK_CAPTURE(canonical, object_10k, "object-10k.json");
BENCHMARK_CAPTURE(dump, object_10k, "object-10k.json");

// The remaining 21 bytes are zero. A fixed seed gives the same key pair in every run and on both
// sides of each comparison.
const std::array<std::uint8_t, 32> kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

std::vector<std::uint8_t> message() {
  const std::string text = *canonical_json(fixture("approval.json"));
  return {text.begin(), text.end()};
}

void sign(benchmark::State& state) {
  const auto signer = *Ed25519Signer::from_seed(kSeed);
  const auto msg = message();
  for (auto _ : state) benchmark::DoNotOptimize(signer.sign(msg));
}

// Calls libsodium directly with the key pair from the same seed and the same message, so the
// difference from sign is the wrapper's cost. The length pointer may be null because a detached
// signature has a fixed size.
void sodium_sign(benchmark::State& state) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), kSeed.data());
  const auto msg = message();
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    benchmark::DoNotOptimize(sig);
  }
}

void verify(benchmark::State& state) {
  const auto signer = *Ed25519Signer::from_seed(kSeed);
  const auto msg = message();
  const auto sig = signer.sign(msg);
  // The verifier is built once, outside the timed loop, whereas the libsodium baseline is handed
  // the raw public key on each call.
  const auto verifier = *Ed25519Verifier::from_public_key(signer.public_key());
  for (auto _ : state) benchmark::DoNotOptimize(verifier.verify(msg, sig));
}

void sodium_verify(benchmark::State& state) {
  const auto signer = *Ed25519Signer::from_seed(kSeed);
  const auto msg = message();
  const auto sig = signer.sign(msg);
  const auto pk = signer.public_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()));
  }
}

BENCHMARK(sign);
BENCHMARK(sodium_sign);
BENCHMARK(verify);
BENCHMARK(sodium_verify);

}  // namespace

BENCHMARK_MAIN();
