#include "output_base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "approval.h"

namespace agent_host {
namespace {

// Every length up to a few blocks, so each remainder and the table's every entry is met, and
// each decodes back through the strict decoder the approval path uses.
TEST(OutputBase64, MatchesTheStandardEncodingAfterWhatIsAlreadyThere) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string bytes(n, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    std::string out = "{\"data_b64\":\"";
    append_base64(out, bytes);
    ASSERT_EQ(out, "{\"data_b64\":\"" + base64_encode(bytes)) << n << " bytes";
    ASSERT_EQ(base64_decode(out.substr(13)), bytes) << n << " bytes";
  }
}

}  // namespace
}  // namespace agent_host
