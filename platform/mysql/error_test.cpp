/*
 * Checks how MySQL errors are worded, numbered and classed, and how secrets are masked, without a
 * server: each error is built by hand through ServerError, ClientError, PoolError or NoRowsError.
 * Tables pair an input with its expected outcome, and the loops put it through the accessors and
 * predicates that callers branch on. The cases include near misses, such as a number in the wrong
 * place or the right words from the wrong side, because a predicate that matches too much would
 * mislead callers as badly as one that matches too little.
 */
#include "platform/mysql/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mysql {
namespace {

// The reason is derived from the number in parentheses at the very end of the text. The trailing
// (111) is Linux's errno for a refused connection, so ": connection refused" is appended after it,
// while 2005 gets ": no such host". A parenthesis in mid-text or one holding letters adds nothing.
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
      {2013, "Lost connection to server during query", "Error 2013 (HY000): Lost connection to server during query"},
      {2013, "Lost connection (at handshake) (x)", "Error 2013 (HY000): Lost connection (at handshake) (x)"},
  };
  for (const Case& c : cases) {
    base::Error err = ClientError(c.number, "HY000", c.text);
    EXPECT_EQ(err.Message(), c.want);
    // The number must be the one passed in, 2002 for the first case, and not the 111 that also
    // stands in the text.
    EXPECT_EQ(Number(err), c.number);
    EXPECT_EQ(err.Kind(), kClientErrorKind);
  }
}

// The two predicates are independent, so each case states both. 1146 leaves the connection usable,
// while 1927 and 1053 are answers from the server that also end it. 2003 counts as neither: the
// connect failed, so there was no working connection to lose.
TEST(Error, ClassesTellBrokenConnectionsFromStatementErrors) {
  EXPECT_EQ(ServerError(1045, "28000", "Access denied").Message(), "Error 1045 (28000): Access denied");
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
  // A pool error carries no MySQL number, so comparing Number against a server or client code
  // cannot match it by accident.
  EXPECT_EQ(Number(PoolError("x")), 0);
}

// For a failed connect the class depends on the system's number as well as MySQL's. 2002 with
// (111) is a refusal and with (110) a timeout, but with (113) or (2) it falls back to
// kUnavailable. Numbers without a class of their own, such as 1064 and 2026, give kUnknown.
TEST(Error, ClassComesFromTheNumberAndTheSystemReason) {
  using base::ErrorClass;
  struct Case {
    base::Error err;
    ErrorClass want;
  } cases[] = {
      {ServerError(1045, "28000", "Access denied for user"), ErrorClass::kPermissionDenied},
      {ServerError(1044, "42000", "Access denied for user to database"), ErrorClass::kPermissionDenied},
      {ServerError(1142, "42000", "SELECT command denied"), ErrorClass::kPermissionDenied},
      {ServerError(1227, "42000", "Access denied; you need the PROCESS privilege"), ErrorClass::kPermissionDenied},
      {ServerError(1049, "42000", "Unknown database 'x'"), ErrorClass::kNotFound},
      {ServerError(1146, "42S02", "Table 'x.y' doesn't exist"), ErrorClass::kNotFound},
      {ServerError(1040, "08004", "Too many connections"), ErrorClass::kUnavailable},
      {ServerError(1927, "70100", "Connection was killed"), ErrorClass::kUnavailable},
      {ServerError(3024, "HY000", "Query execution was interrupted, maximum statement execution time exceeded"),
       ErrorClass::kTimedOut},
      {ServerError(1064, "42000", "You have an error in your SQL syntax"), ErrorClass::kUnknown},
      {ClientError(2005, "HY000", "Unknown server host 'db.invalid' (-2)"), ErrorClass::kHostUnknown},
      {ClientError(2002, "HY000", "Can't connect to server on '127.0.0.1' (111)"), ErrorClass::kConnectionRefused},
      {ClientError(2003, "HY000", "Can't connect to MySQL server on 'db' (111)"), ErrorClass::kConnectionRefused},
      {ClientError(2002, "HY000", "Can't connect to server on '10.1.1.1' (110)"), ErrorClass::kTimedOut},
      {ClientError(2002, "HY000", "Can't connect to server on '10.1.1.1' (113)"), ErrorClass::kUnavailable},
      {ClientError(2002, "HY000", "Can't connect to local server through socket '/x.sock' (2)"),
       ErrorClass::kUnavailable},
      {ClientError(2006, "HY000", "Server has gone away"), ErrorClass::kUnavailable},
      {ClientError(2013, "HY000", "Lost connection to server during query"), ErrorClass::kUnavailable},
      // A refusal is told by the system's number, not by a text that merely reads like one.
      {ClientError(2013, "HY000", "Lost connection: connection refused"), ErrorClass::kUnavailable},
      {ClientError(2026, "HY000", "TLS/SSL error: unable to get local issuer certificate"), ErrorClass::kUnknown},
      {NoRowsError(), ErrorClass::kNotFound},
      {PoolError("pool is closed"), ErrorClass::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Class(), c.want) << c.err.Message();
    // Wrapping adds context on the way up and must keep the class, or callers further out could no
    // longer branch on it.
    EXPECT_EQ(c.err.Wrap("context").Class(), c.want) << c.err.Message();
  }
  // Only the empty QueryRow result is "no rows"; a missing table is a server error.
  EXPECT_FALSE(IsNoRows(ServerError(1146, "42S02", "Table 'x.y' doesn't exist")));
  // Codes of other layers (errno, HTTP status) are no MySQL numbers.
  EXPECT_EQ(Number(base::Error("open: permission denied", 13)), 0);
  EXPECT_EQ(Number(base::Error("HTTP Status Code: 404 Not Found", 404)), 0);
}

// All four errors share one number, so only the text can separate them. A host name mismatch
// counts as a refused certificate, although its text never mentions a certificate.
TEST(Error, TlsFailuresAreToldApartByConnectorText) {
  const base::Error unsupported =
      ClientError(kCrSslConnectionError, "HY000", fmt::format("TLS/SSL error: {}", kTlsUnsupportedText));
  const base::Error untrusted =
      ClientError(kCrSslConnectionError, "HY000", "TLS/SSL error: self-signed certificate in certificate chain");
  const base::Error mismatch = ClientError(kCrSslConnectionError, "HY000", "TLS/SSL error: Hostname mismatch");
  // A TLS failure may be neither kind: "unsupported" in this text must not be taken for a server
  // that offers no TLS.
  const base::Error protocol = ClientError(kCrSslConnectionError, "HY000", "TLS/SSL error: unsupported protocol");
  EXPECT_TRUE(IsTlsUnsupported(unsupported));
  EXPECT_FALSE(IsCertificateRefused(unsupported));
  EXPECT_TRUE(IsCertificateRefused(untrusted));
  EXPECT_TRUE(IsCertificateRefused(mismatch));
  EXPECT_FALSE(IsTlsUnsupported(protocol));
  EXPECT_FALSE(IsCertificateRefused(protocol));
  // The same words from the server are not a TLS failure.
  EXPECT_FALSE(IsCertificateRefused(ServerError(1045, "28000", "certificate")));
}

TEST(MaskSecret, ReplacesEveryOccurrenceOfLongEnoughSecrets) {
  EXPECT_EQ(MaskSecret("user:hunter2@tcp hunter2", "hunter2"), "user:****@tcp ****");
  EXPECT_EQ(MaskSecret("Access denied for user 'e'", "e"), "Access denied for user 'e'");  // too short
  // Matches are found at offsets 0 and 4, each giving four asterisks, eight in total. Four
  // characters is also the shortest secret that gets masked.
  EXPECT_EQ(MaskSecret("aaaaaaaa", "aaaa"), "********");  // adjacent, no overlap counted twice
  EXPECT_EQ(MaskSecret("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace mysql
