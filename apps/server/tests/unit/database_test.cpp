// The helpers that shape what reaches PostgreSQL and what reaches the log.
#include "store/database.hpp"

#include <gtest/gtest.h>

using namespace tessary::store;

TEST(NumberedPlaceholders, NumbersOnlyPlaceholdersOutsideQuotes) {
  struct Case {
    const char* sql;
    const char* want;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"INSERT INTO t(a, b) VALUES(?,?)", "INSERT INTO t(a, b) VALUES($1,$2)"},
      {"UPDATE t SET a=? WHERE b='?' AND c=?", "UPDATE t SET a=$1 WHERE b='?' AND c=$2"},
      {"SELECT \"odd?name\" FROM t WHERE x=?", "SELECT \"odd?name\" FROM t WHERE x=$1"},
      {"SELECT 'it''s ?' , ?", "SELECT 'it''s ?' , $1"},
      {"VALUES(?,?,?,?,?,?,?,?,?,?,?)", "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_placeholders(c.sql), c.want) << c.sql;
}

TEST(MaskedUrl, HidesEveryPasswordAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"postgresql://u:secret@db:5432/app", "postgresql://u:***@db:5432/app"},
      {"postgresql://u@db/app", "postgresql://u@db/app"},
      {"postgresql://db/app", "postgresql://db/app"},
      // An @ or : inside the password must not leave part of it behind.
      {"postgresql://u:p@ss:w@db/app", "postgresql://u:***@db/app"},
      {"postgres://db/app?user=u&password=secret&sslmode=require",
       "postgres://db/app?user=u&password=***&sslmode=require"},
      {"postgres://db/app?password=secret", "postgres://db/app?password=***"},
      {"postgres://db/app?xpassword=kept", "postgres://db/app?xpassword=kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_url(c.url), c.want) << c.url;
}
