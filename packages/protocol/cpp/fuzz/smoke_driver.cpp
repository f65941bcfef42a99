// Runs a fuzz entry point without libFuzzer: every file of the seed directory as it is, then
// random mutations of them (byte flips, insertions, deletions, splices) until the time is up.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// main replays an empty input and the seed files unchanged, then keeps picking a random seed,
// mutating a copy and running it until the deadline. The entry point's return value is ignored: a
// failure shows by ending the process, so reaching the final line means that no input did so.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using namespace std::string_view_literals;
using Input = std::vector<std::uint8_t>;

// Interesting bytes for a JSON reader (structure, escapes, digits and UTF-8 lead bytes) and for
// chat text (mentions, white space, quotes and the NUL byte).
constexpr std::string_view kTokens =
    "{}[]\":,\\u0123456789eE+-.tfn \xc3\xa9\xed\xf0\x80\xbf@\t\n\r'\0"sv;

void run(const Input& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Takes the input by value, so the stored seeds stay unchanged. Applies one to eight steps, each
// working on the result of the one before. seeds must not be empty, or seeds.size() - 1 would wrap
// around.
Input mutate(Input input, const std::vector<Input>& seeds, std::mt19937_64& rng) {
  // Both ends are included: pick(size() - 1) gives an index, while pick(size()) also allows the
  // end as an insertion point.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(rng);
  };
  const int steps = 1 + static_cast<int>(pick(7));
  for (int i = 0; i < steps; ++i) {
    switch (pick(4)) {
      case 0:
        // Flips a single bit: with bit 3, '{' (0x7b) becomes 's' (0x73).
        if (!input.empty())
          input[pick(input.size() - 1)] ^= static_cast<std::uint8_t>(1u << pick(7));
        break;
      case 1:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size())),
                     static_cast<std::uint8_t>(kTokens[pick(kTokens.size() - 1)]));
        break;
      case 2:
        if (!input.empty())
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() - 1)));
        break;
      case 3: {
        const Input& other = seeds[pick(seeds.size() - 1)];
        if (other.empty()) break;
        const std::size_t from = pick(other.size() - 1);
        // Keeps from + len within other: for 10 bytes and from 6, len is 0 to 4.
        const std::size_t len = pick(other.size() - from);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size())),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + len));
        break;
      }
      default:
        // Only ever shortens, possibly to nothing, which is why the flip and erase cases test for
        // empty.
        input.resize(pick(input.size()));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " SEED_DIR SECONDS\n";
    return 2;
  }
  // The initial empty input keeps the list non-empty even when the directory holds no files.
  std::vector<Input> seeds{Input{}};
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  for (const auto& seed : seeds) run(seed);

  std::mt19937_64 rng(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const Input& seed = seeds[std::uniform_int_distribution<std::size_t>(0, seeds.size() - 1)(rng)];
    run(mutate(seed, seeds, rng));
    ++runs;
  }
  std::cout << runs << " mutated inputs, no failure\n";
  return 0;
}
