#include "util/secret_url.hpp"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

TEST(SecretUrl, MasksEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"postgresql://u:secret@db:5432/app", "postgresql://u:***@db:5432/app"},
      {"postgresql://db/app", "postgresql://db/app"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      // A lone user part may be the secret itself.
      {"nats://TOKEN@h:4222", "nats://***@h:4222"},
      {"postgresql://u@db/app", "postgresql://***@db/app"},
      {"postgresql://u:@db/app", "postgresql://u:***@db/app"},
      // Characters that end a user part early, unencoded in the password.
      {"nats://u:SECRET10/x@h:4222", "nats://***@h:4222"},
      {"nats://u:p@SECRETx@h:4222", "nats://***@h:4222"},
      {"postgresql://tess:pSECRET?x@db:5432/app", "postgresql://***@db:5432/app"},
      {"postgresql://tess:ab/SECRETcd@db/app", "postgresql://***@db/app"},
      // Read by a parser as host "tess", port 12 and a path: still no password left.
      {"postgresql://tess:12/SECRETcd@db/app", "postgresql://***@db/app"},
      {"postgresql://tess:SECRET#x@db/app", "postgresql://***@db/app"},
      {"postgresql://u:p:SECRET@db/app", "postgresql://u:***@db/app"},
      {"postgresql://u:p,SECRET@db/app", "postgresql://u:***@db/app"},
      {"postgresql://u:p SECRET@db/app", "postgresql://***@db/app"},
      // Percent-encoded passwords, and a broken encoding.
      {"postgresql://u:p%40SECRET%2F@db/app", "postgresql://u:***@db/app"},
      {"postgresql://u:pw%zzSECRET@db/app", "postgresql://u:***@db/app"},
      // IPv6 hosts, with a zone.
      {"postgresql://u:SECRET@[::1]:5432/app", "postgresql://u:***@[::1]:5432/app"},
      {"nats://TOKEN@[fe80::1%25eth0]:4222", "nats://***@[fe80::1%25eth0]:4222"},
      {"nats://[::1]:4222", "nats://[::1]:4222"},
      // libpq's passwords in the query, and several hosts in one URL.
      {"postgres://db/app?user=u&password=SECRET&sslmode=require",
       "postgres://db/app?user=u&password=***&sslmode=require"},
      {"postgres://db/app?sslpassword=SECRET#x", "postgres://db/app?sslpassword=***#x"},
      {"postgres://db/app?xpassword=kept", "postgres://db/app?xpassword=kept"},
      {"postgresql://u:SECRET@h1:5432,h2:5432/app", "postgresql://***@h1:5432,h2:5432/app"},
      // Lists of bus URLs: each one on its own.
      {"nats://tok@a:1,nats://b:2,nats://u:SECRET@c:3",
       "nats://***@a:1,nats://b:2,nats://u:***@c:3"},
      {"nats://u:SECRET10/x@a:1,nats://u:p@SECRETx@b:2", "nats://***@a:1,nats://***@b:2"},
      {"nats://u:SECRET@[::1]:1,nats://TOKEN@[::2]:2", "nats://u:***@[::1]:1,nats://***@[::2]:2"},
      // No scheme: still nothing before the '@'.
      {"u:SECRET@h", "***@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_url::masked(c.url), c.want) << c.url;
}

TEST(SecretUrl, MasksPiecesOfThePasswordInAClientLibrarysMessage) {
  struct Case {
    const char* url;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      // What libpq says about the awkward URLs above.
      {"postgresql://tess:ab/SECRETcd@h/db",
       R"(invalid integer value "ab" for connection option "port")",
       R"(invalid integer value "***" for connection option "port")"},
      {"postgresql://u:SECRET10/x@h/db",
       R"(invalid integer value "SECRET10" for connection option "port")",
       R"(invalid integer value "***" for connection option "port")"},
      {"postgresql://u:p@SECRETx@127.0.0.1/db",
       R"(could not translate host name "SECRETx@127.0.0.1" to address)",
       R"(could not translate host name "***" to address)"},
      {"postgresql://tess:pw%zzSECRET@h/db", R"(invalid percent-encoded token: "pw%zzSECRET")",
       R"(invalid percent-encoded token: "***")"},
      {"postgresql://tess:pSECRET?x@h/db", R"(invalid URI query parameter: "x@h/db")",
       R"(invalid URI query parameter: "***")"},
      {"postgresql://u:SECRET@h/db?password=QSECRET", R"(a message naming "QSECRET")",
       R"(a message naming "***")"},
      // The password unquoted, as typed and as decoded.
      {"postgresql://u:p%40SECRET@h/db", "saw p@SECRET and p%40SECRET", "saw *** and ***"},
      // Quoted pieces that are not secret stay.
      {"postgresql://tess:SECRET@127.0.0.1:1/db",
       R"(connection to server at "127.0.0.1", port 1 failed: FATAL: password authentication failed for user "tess")",
       R"(connection to server at "127.0.0.1", port 1 failed: FATAL: password authentication failed for user "tess")"},
      {"postgresql://tess:SECRET@h/db", R"(an unclosed "quote)", R"(an unclosed "quote)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_url::masked_in(c.message, c.url), c.want) << c.url;
  }
}

}  // namespace
