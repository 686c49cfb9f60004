#include "platform/mysql/error.h"

#include <gtest/gtest.h>

namespace mysql {
namespace {

TEST(ClientError, AddsTheOperatingSystemReason) {
  struct Case {
    int number;
    std::string text;
    std::string want;
  } cases[] = {
      {2002, "Can't connect to server on '127.0.0.1' (111)",
       "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (111): connection refused"},
      {2005, "Unknown server host 'nope.invalid' (-2)",
       "Error 2005 (HY000): Unknown server host 'nope.invalid' (-2): no such host"},
      // No number in parentheses at the end: the text stays as it is.
      {2013, "Lost connection to server during query",
       "Error 2013 (HY000): Lost connection to server during query"},
      {2013, "Lost connection (at handshake) (x)",
       "Error 2013 (HY000): Lost connection (at handshake) (x)"},
  };
  for (const Case& c : cases) {
    base::Error err = ClientError(c.number, "HY000", c.text);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Number(err), c.number);
    EXPECT_EQ(err.Kind(), kClientErrorKind);
  }
}

TEST(Error, ClassesTellBrokenConnectionsFromStatementErrors) {
  EXPECT_EQ(ServerError(1045, "28000", "Access denied").Message(),
            "Error 1045 (28000): Access denied");
  struct Case {
    base::Error err;
    bool server, broken;
  } cases[] = {
      {ServerError(1146, "42S02", "no table"), true, false},
      {ServerError(1927, "70100", "Connection was killed"), true, true},
      {ServerError(1053, "08S01", "Server shutdown in progress"), true, true},
      {ClientError(2006, "HY000", "Server has gone away"), false, true},
      {ClientError(2013, "HY000", "Lost connection"), false, true},
      {ClientError(2055, "HY000", "Lost connection"), false, true},
      {ClientError(2003, "HY000", "Can't connect"), false, false},
      {PoolError("pool is closed"), false, false},
      {NoRowsError(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsServerError(c.err), c.server) << c.err.Message();
    EXPECT_EQ(IsConnectionBroken(c.err), c.broken) << c.err.Message();
  }
  EXPECT_TRUE(IsNoRows(NoRowsError()));
  EXPECT_EQ(Number(PoolError("x")), 0);
}

TEST(MaskSecret, ReplacesEveryOccurrenceOfLongEnoughSecrets) {
  EXPECT_EQ(MaskSecret("user:hunter2@tcp hunter2", "hunter2"), "user:****@tcp ****");
  EXPECT_EQ(MaskSecret("Access denied for user 'e'", "e"), "Access denied for user 'e'");  // too short
  EXPECT_EQ(MaskSecret("aaaaaaaa", "aaaa"), "********");  // adjacent, no overlap counted twice
  EXPECT_EQ(MaskSecret("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace mysql
