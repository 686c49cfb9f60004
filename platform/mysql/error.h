// Errors of the MySQL client layer. Every failure comes back as a base::Error whose Code() is the
// MySQL error number (0 for failures of the pool itself), whose Class() is set from that number
// (and, for a failed connect, from the operating system's reason) and whose Kind() names where
// it arose for log lines:
//
//   kServerErrorKind  the server answered with an error packet (1045 access denied, 1049 unknown
//                     schema, 1227 missing privilege, 1927 connection killed, ...)
//   kClientErrorKind  Connector/C failed on its side (2002/2003 cannot connect, 2006 gone away,
//                     2013 lost during a query, 2026 TLS, ...)
//   kPoolErrorKind    the pool itself: closed, or no connection became free in time
//   kNoRowsKind       QueryRow found no row
//
// Server and client errors read "Error <number> (<SQL state>): <text>", e.g.
// "Error 1045 (28000): Access denied for user 'bm'@'127.0.0.1' (using password: YES)".
// A connect failure caused by the operating system ends with its lower-case reason
// ("...: connection refused"), as operators know it from other clients.
//
//   auto rows = pool->Query("SHOW GRANTS");
//   if (!rows && mysql::Number(rows.error()) == 1290) { ... }
//   if (!rows && mysql::IsConnectionBroken(rows.error())) { ... }
//   if (!rows && rows.error().Is(base::ErrorClass::kConnectionRefused)) { ... }
#pragma once

#include <string>
#include <string_view>

#include "zarn-core/base/result.h"

namespace mysql {

inline constexpr std::string_view kServerErrorKind = "*mysql.ServerError";
inline constexpr std::string_view kClientErrorKind = "*mysql.ClientError";
inline constexpr std::string_view kPoolErrorKind = "*mysql.PoolError";
inline constexpr std::string_view kNoRowsKind = "*mysql.NoRows";

// Error numbers callers and the pool act on.
inline constexpr int kErAccessDeniedForDb = 1044;
inline constexpr int kErAccessDenied = 1045;
inline constexpr int kErBadDb = 1049;
inline constexpr int kErServerShutdown = 1053;
inline constexpr int kErSpecificAccessDenied = 1227;
inline constexpr int kErConnectionKilled = 1927;
inline constexpr int kCrConnectionError = 2002;
inline constexpr int kCrConnHostError = 2003;
inline constexpr int kCrUnknownHost = 2005;
inline constexpr int kCrServerGoneError = 2006;
inline constexpr int kCrServerLost = 2013;
inline constexpr int kCrSslConnectionError = 2026;
inline constexpr int kCrServerLostExtended = 2055;

// Connector/C's text for a server without TLS when TLS is required; the pool uses it too.
inline constexpr std::string_view kTlsUnsupportedText = "SSL is required, but the server does not support it";

// IsClientNumber: `number` is one of Connector/C's own error numbers, not the server's.
bool IsClientNumber(int number);

// ServerError builds the error of a server error packet. Access and privilege refusals are
// kPermissionDenied, an unknown schema or table kNotFound, a server that is shutting down, full
// or has killed the connection kUnavailable, a statement over its time limit kTimedOut.
base::Error ServerError(int number, std::string_view sql_state, std::string_view text);

// ClientError builds an error raised by Connector/C. `text` is its message; a trailing operating
// system error number in parentheses, as Connector/C writes it ("... (111)"), is followed by the
// lower-case reason (": connection refused"); an unknown host gets ": no such host". An unknown
// host is kHostUnknown; a failed connect kConnectionRefused or kTimedOut when the operating
// system says so, else kUnavailable, like a connection that went away.
base::Error ClientError(int number, std::string_view sql_state, std::string_view text);

// PoolError builds an error of the pool itself, "mysql: " + text.
base::Error PoolError(std::string_view text);

// NoRowsError is what QueryRow returns for an empty result; its class is kNotFound.
base::Error NoRowsError();

// Number is the MySQL error number of `err`, 0 when it carries none. MySQL's numbers start at
// 1000, above every errno and HTTP status an error of another layer may carry.
int Number(const base::Error& err);

// IsServerError: the server answered with an error packet; the connection is still usable.
bool IsServerError(const base::Error& err);

// IsConnectionBroken: the connection that ran the statement is unusable (gone away, lost, killed,
// server shutting down, network read or write failure). Such a connection is discarded.
bool IsConnectionBroken(const base::Error& err);

// TLS failures all have the number kCrSslConnectionError; Connector/C tells them apart only in
// its text, so these two read it.
// IsTlsUnsupported: TLS was required but the server does not offer it.
bool IsTlsUnsupported(const base::Error& err);
// IsCertificateRefused: the server showed a certificate the client does not accept. Connector/C
// passes on the verifier's text, which names the certificate ("self-signed certificate in
// certificate chain", "unable to get local issuer certificate", ...) or the host name.
bool IsCertificateRefused(const base::Error& err);

// IsNoRows: QueryRow found no row.
bool IsNoRows(const base::Error& err);

// MaskSecret returns `text` with every occurrence of `secret` replaced by "****". Secrets shorter
// than four characters are left alone: they match ordinary words by chance far more often than
// they could be leaked.
std::string MaskSecret(std::string_view text, std::string_view secret);

}  // namespace mysql
