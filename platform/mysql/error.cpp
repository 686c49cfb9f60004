#include "platform/mysql/error.h"

#include <fmt/format.h>
#include <string.h>

#include <charconv>

#include "zarn-core/base/gotext.h"

namespace mysql {
namespace {

// osReason returns the lower-case text of the operating system error that Connector/C appends
// as " (N)" to connect failures, or "" when the text does not end that way.
std::string osReason(std::string_view text) {
  if (text.size() < 4 || text.back() != ')') return "";
  size_t open = text.rfind(" (");
  if (open == std::string_view::npos) return "";
  std::string_view digits = text.substr(open + 2, text.size() - open - 3);
  int code = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size() || code <= 0) return "";
  char buf[128];
  return base::ToLower(strerror_r(code, buf, sizeof buf));
}

base::Error numbered(int number, std::string_view sql_state, std::string_view text,
                     std::string_view kind) {
  return base::Error(fmt::format("Error {} ({}): {}", number, sql_state, text), number,
                     std::string(kind));
}

}  // namespace

base::Error ServerError(int number, std::string_view sql_state, std::string_view text) {
  return numbered(number, sql_state, text, kServerErrorKind);
}

base::Error ClientError(int number, std::string_view sql_state, std::string_view text) {
  std::string reason =
      number == kCrUnknownHost ? std::string("no such host") : osReason(text);
  if (reason.empty()) return numbered(number, sql_state, text, kClientErrorKind);
  return numbered(number, sql_state, fmt::format("{}: {}", text, reason), kClientErrorKind);
}

base::Error PoolError(std::string_view text) {
  return base::Error(fmt::format("mysql: {}", text), 0, std::string(kPoolErrorKind));
}

base::Error NoRowsError() {
  return base::Error("mysql: no rows in result set", 0, std::string(kNoRowsKind));
}

bool IsServerError(const base::Error& err) { return err.Kind() == kServerErrorKind; }

int Number(const base::Error& err) {
  if (err.Kind() != kServerErrorKind && err.Kind() != kClientErrorKind) return 0;
  return static_cast<int>(err.Code());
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
  return Number(err) == kCrSslConnectionError &&
         err.Message().find(kTlsUnsupportedText) != std::string::npos;
}

bool IsNoRows(const base::Error& err) { return err.Kind() == kNoRowsKind; }

std::string MaskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.size() < 4) return out;
  for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 4)) {
    out.replace(at, secret.size(), "****");
  }
  return out;
}

}  // namespace mysql
