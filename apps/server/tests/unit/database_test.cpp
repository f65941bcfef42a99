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

TEST(ConnectPostgres, NamesTheUrlWithoutAnyPieceOfItsPassword) {
  // libpq refuses the first ones before connecting, quoting what it read as the port or
  // an encoding; nothing listens on port 1 for the last one.
  for (const char* url : {
           "postgresql://tess:ab/SECRETcd@127.0.0.1:1/db",
           "postgresql://u:SECRET10/x@127.0.0.1:1/db",
           "postgresql://tess:pw%zzSECRET@127.0.0.1:1/db",
           "postgresql://tess:pSECRET?x@127.0.0.1:1/db",
       }) {
    try {
      connect_postgres(url);
      ADD_FAILURE() << "connected to " << url;
    } catch (const DbError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_NE(what.find("127.0.0.1"), std::string::npos) << what;
    }
  }
}
