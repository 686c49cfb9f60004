#include "platform/mysql/error.h"

#include <fmt/format.h>
#include <string.h>

#include <cerrno>
#include <charconv>

#include "zarn-core/base/strings.h"

namespace mysql {
namespace {

using base::ErrorClass;

// osErrno is the operating system error number that Connector/C appends as " (N)" to connect
// failures, or 0 when the text does not end that way.
int osErrno(std::string_view text) {
  if (text.size() < 4 || text.back() != ')') return 0;
  size_t open = text.rfind(" (");
  if (open == std::string_view::npos) return 0;
  std::string_view digits = text.substr(open + 2, text.size() - open - 3);
  int code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size() || code <= 0) return 0;
  return code;
}

ErrorClass serverClass(int number) {
  switch (number) {
    case kErAccessDeniedForDb:
    case kErAccessDenied:
    case 1142:  // table access denied
    case 1143:  // column access denied
    case kErSpecificAccessDenied:
    case 1698:  // access denied to an account without password
      return ErrorClass::kPermissionDenied;
    case kErBadDb:
    case 1109:  // unknown table
    case 1146:  // table does not exist
      return ErrorClass::kNotFound;
    case 1040:  // too many connections
    case kErServerShutdown:
    case 1203:  // too many connections of the user
    case kErConnectionKilled:
    case 4031:  // the server closed an inactive session
      return ErrorClass::kUnavailable;
    case 3024:  // statement over max_execution_time
      return ErrorClass::kTimedOut;
    default:
      return ErrorClass::kUnknown;
  }
}

ErrorClass clientClass(int number, int os_errno) {
  switch (number) {
    case kCrUnknownHost:
      return ErrorClass::kHostUnknown;
    case kCrConnectionError:
    case kCrConnHostError:
      if (os_errno == ECONNREFUSED) return ErrorClass::kConnectionRefused;
      if (os_errno == ETIMEDOUT) return ErrorClass::kTimedOut;
      return ErrorClass::kUnavailable;
    case kCrServerGoneError:
    case kCrServerLost:
    case kCrServerLostExtended:
    case 5013:  // network read failed
    case 5014:  // network write failed
      return ErrorClass::kUnavailable;
    default:
      return ErrorClass::kUnknown;
  }
}

base::Error numbered(int number, std::string_view sql_state, std::string_view text, std::string_view kind,
                     ErrorClass error_class) {
  return base::Error(fmt::format("Error {} ({}): {}", number, sql_state, text), number, std::string(kind))
      .WithClass(error_class);
}

}  // namespace

bool IsClientNumber(int number) { return (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000); }

base::Error ServerError(int number, std::string_view sql_state, std::string_view text) {
  return numbered(number, sql_state, text, kServerErrorKind, serverClass(number));
}

base::Error ClientError(int number, std::string_view sql_state, std::string_view text) {
  const int os_errno = osErrno(text);
  const ErrorClass error_class = clientClass(number, os_errno);
  std::string reason;
  if (number == kCrUnknownHost) {
    reason = "no such host";
  } else if (os_errno != 0) {
    char buf[128];
    reason = base::ToLower(strerror_r(os_errno, buf, sizeof buf));
  }
  if (reason.empty()) return numbered(number, sql_state, text, kClientErrorKind, error_class);
  return numbered(number, sql_state, fmt::format("{}: {}", text, reason), kClientErrorKind, error_class);
}

base::Error PoolError(std::string_view text) {
  return base::Error(fmt::format("mysql: {}", text), 0, std::string(kPoolErrorKind));
}

base::Error NoRowsError() {
  return base::Error("mysql: no rows in result set", 0, std::string(kNoRowsKind)).WithClass(ErrorClass::kNotFound);
}

int Number(const base::Error& err) {
  return err.Code() >= 1000 && err.Code() < 100000 ? static_cast<int>(err.Code()) : 0;
}

bool IsServerError(const base::Error& err) {
  const int number = Number(err);
  return number != 0 && !IsClientNumber(number);
}

bool IsConnectionBroken(const base::Error& err) {
  switch (Number(err)) {
    case kErServerShutdown:
    case kErConnectionKilled:
    case 4031:  // the server closed an inactive session (newer servers say so before closing)
    case kCrServerGoneError:
    case kCrServerLost:
    case 2014:  // commands out of sync: the protocol state can no longer be trusted
    case kCrServerLostExtended:
    case 5013:  // network read failed
    case 5014:  // network write failed
      return true;
    default:
      return false;
  }
}

bool IsTlsUnsupported(const base::Error& err) {
  return Number(err) == kCrSslConnectionError && err.Message().find(kTlsUnsupportedText) != std::string::npos;
}

bool IsCertificateRefused(const base::Error& err) {
  if (Number(err) != kCrSslConnectionError) return false;
  const std::string text = base::ToLower(err.Message());
  return text.find("certificate") != std::string::npos || text.find("hostname mismatch") != std::string::npos;
}

// Only QueryRow makes an error of class kNotFound without a number.
bool IsNoRows(const base::Error& err) { return err.Is(ErrorClass::kNotFound) && Number(err) == 0; }

std::string MaskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.size() < 4) return out;
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 4)) {
    out.replace(at, secret.size(), "****");
  }
  return out;
}

}  // namespace mysql
