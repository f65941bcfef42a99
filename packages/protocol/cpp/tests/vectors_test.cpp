// The shared vectors: the client's implementation passes the same files.

#include "vectors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/protocol/block.hpp"
#include "tessary/protocol/canonical_json.hpp"
#include "tessary/protocol/ed25519.hpp"
#include "tessary/protocol/hex.hpp"
#include "tessary/protocol/json_text.hpp"

namespace tessary::protocol {
namespace {

using nlohmann::json;

// Dereferences without a check, so the vector files must hold valid hex.
std::vector<std::uint8_t> hex(const json& text) { return *hex_to_bytes(text.get<std::string>()); }

TEST(SharedVectors, CanonicalJson) {
  for (const auto& c : load_vectors("canonical-json.json")["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The input is JSON text stored inside a JSON string, so it goes through parse_json and not
    // the parser that read the vector file.
    const auto value = parse_json(c["input"].get<std::string>());
    ASSERT_TRUE(value) << value.error().message;
    const auto text = canonical_json(*value);
    // Expected errors belong to canonical_json: the input must already have parsed, even in these
    // cases.
    if (c.contains("error")) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, c["error"]);
    } else {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, c["canonical"]);
    }
  }
}

TEST(SharedVectors, SigningMatchesRfc8032) {
  for (const auto& c : load_vectors("ed25519.json")["sign"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto signer = Ed25519Signer::from_seed(hex(c["seed"]));
    ASSERT_TRUE(signer);
    EXPECT_EQ(bytes_to_hex(signer->public_key()), c["public_key"]);
    EXPECT_EQ(bytes_to_hex(signer->sign(hex(c["message"]))), c["signature"]);
  }
}

TEST(SharedVectors, VerificationFollowsZip215) {
  for (const auto& c : load_vectors("ed25519.json")["verify"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto verifier = Ed25519Verifier::from_public_key(hex(c["public_key"]));
    // The verifier must be built even where the expected answer is false, so a vector with an
    // unusable key has to fail in verify and not here.
    ASSERT_TRUE(verifier);
    EXPECT_EQ(verifier->verify(hex(c["message"]), hex(c["signature"])), c["valid"].get<bool>());
  }
}

// Renders violations as strings so they can be compared with the vector's list and printed when a
// test fails.
std::vector<std::string> texts(const std::vector<Violation>& violations) {
  std::vector<std::string> out;
  for (const auto& v : violations) out.push_back(to_string(v));
  return out;
}

TEST(SharedVectors, Blocks) {
  for (const auto& c : load_vectors("blocks.json")["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto block = parse_block(c["input"]);
    const auto& envelope = c["envelope"];
    // A case that expects envelope violations ends here, as there is no block value for parse_body
    // to read.
    if (envelope.contains("violations")) {
      EXPECT_FALSE(block.ok());
      // JSON arrays compare element by element, so the order of the violations counts as well as
      // their text.
      EXPECT_EQ(json(texts(block.violations)), envelope["violations"]);
      continue;
    }
    // Stops the test before block.value is dereferenced, and prints the violations that were
    // found.
    ASSERT_TRUE(block.ok()) << json(texts(block.violations)).dump();
    EXPECT_EQ(to_json(*block.value), envelope["result"]);
    // A case without a body must have a block type that is_known_block_type rejects, so leaving
    // the body out for a known type fails.
    if (!c.contains("body")) {
      EXPECT_FALSE(is_known_block_type(block.value->type));
      continue;
    }
    const auto body = parse_body(*block.value);
    if (c["body"].contains("violations")) {
      EXPECT_FALSE(body.ok());
      EXPECT_EQ(json(texts(body.violations)), c["body"]["violations"]);
    } else {
      ASSERT_TRUE(body.ok()) << json(texts(body.violations)).dump();
      // The typed body is turned back into JSON, so a field lost or altered on either way shows up
      // as a difference.
      EXPECT_EQ(to_json(*body.value), c["body"]["result"]);
    }
  }
}

}  // namespace
}  // namespace tessary::protocol
