// Errors are values: every operation that can fail returns Result<T>, and nothing is thrown
// across a module boundary.
//
//   Result<int> ParsePort(std::string_view text);
//   Status Open() {
//     ASSIGN_OR_RETURN(int port, ParsePort(text));
//     RETURN_IF_ERROR(Listen(port));
//     return {};
//   }
//   if (auto s = Open(); !s && s.error().Is(ErrorClass::kPermissionDenied)) { ... }
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// ErrorClass is what went wrong, as far as callers act on it. It is set where the error is
// made, from the server's error number, the HTTP status or the transfer's failure; Wrap keeps
// it. Callers test it with Error::Is and never tell errors apart by their text.
enum class ErrorClass : uint8_t {
  kUnknown,            // nothing more is known
  kInvalid,            // the request was refused as malformed (HTTP 400) or as known to fail
  kNotFound,           // what was asked for does not exist (HTTP 404, unknown schema or table)
  kPermissionDenied,   // credentials or privileges refused (HTTP 401/403, access denied)
  kHostUnknown,        // a host name did not resolve
  kConnectionRefused,  // nothing accepts connections at the address
  kUnavailable,        // the peer cannot serve now: unreachable, connection lost, HTTP 5xx
  kTimedOut,           // a time limit ran out
};

// Error carries the message text printed for the error, an optional numeric code (a server
// error number, an HTTP status, an errno), its class and the name of its kind (what a "%T" in
// a message prints). Copyable value type; thread-compatible.
class Error {
 public:
  static constexpr std::string_view kPlainKind = "*errors.errorString";

  Error() = default;
  explicit Error(std::string message, int64_t code = 0, std::string kind = std::string(kPlainKind))
      : message_(std::move(message)), code_(code), kind_(std::move(kind)) {}

  const std::string& Message() const { return message_; }
  int64_t Code() const { return code_; }
  ErrorClass Class() const { return class_; }
  bool Is(ErrorClass error_class) const { return class_ == error_class; }
  const std::string& Kind() const { return kind_; }

  // WithClass returns the same error with class `error_class`.
  Error WithClass(ErrorClass error_class) const {
    Error e = *this;
    e.class_ = error_class;
    return e;
  }

  // WithMessage returns the same error (code, class and kind) with another text, e.g. one with
  // a secret masked.
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

  // Wrap returns the same error with "context: " before its message; code, class and kind stay.
  Error Wrap(std::string_view context) const { return WithMessage(std::string(context) + ": " + message_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  int64_t code_ = 0;
  ErrorClass class_ = ErrorClass::kUnknown;
  std::string kind_ = std::string(kPlainKind);
};

// Result is a value or the error that prevented it. A class rather than an alias of
// std::expected so that it can be [[nodiscard]]: a failure silently dropped is a bug. Where
// ignoring a failure is right, the caller says why and casts the result to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Two results compare as std::expected does: equal values or equal errors. Without this the
// base's comparison with a plain value would take the other result for such a value.
template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<U, Error>&>(b);
}

// Status is the result of an operation that returns nothing but may fail.
using Status = Result<void>;

// Err builds the failed side of a Result: `return base::Err("empty list");`.
inline std::unexpected<Error> Err(std::string message, int64_t code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Err(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base

#define BM_CONCAT_INNER_(a, b) a##b
#define BM_CONCAT_(a, b) BM_CONCAT_INNER_(a, b)

// RETURN_IF_ERROR(expr): evaluates a Status or Result and returns its error from the caller.
#define RETURN_IF_ERROR(expr)                                            \
  do {                                                                   \
    auto&& bm_status_ = (expr);                                          \
    if (!bm_status_.has_value()) return ::base::Err(bm_status_.error()); \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates a Result; on success moves its value into lhs (which
// may be a declaration), otherwise returns the error from the caller.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(BM_CONCAT_(bm_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                      \
  auto tmp = (expr);                                                \
  if (!tmp.has_value()) return ::base::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
