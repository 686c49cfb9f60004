// Errors are values: every operation that can fail returns Result<T>, and nothing is thrown
// across a module boundary.
//
//   Result<int> ParsePort(std::string_view text);
//   Status Open() {
//     ASSIGN_OR_RETURN(int port, ParsePort(text));
//     RETURN_IF_ERROR(Listen(port));
//     return {};
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Error carries the message text printed for the error, an optional numeric code (a server
// error number, an HTTP status, an errno) and the name of its kind (what a "%T" in a message
// prints). Copyable value type; thread-compatible.
class Error {
 public:
  static constexpr std::string_view kPlainKind = "*errors.errorString";

  Error() = default;
  explicit Error(std::string message, int64_t code = 0, std::string kind = std::string(kPlainKind))
      : message_(std::move(message)), code_(code), kind_(std::move(kind)) {}

  const std::string& Message() const { return message_; }
  int64_t Code() const { return code_; }
  const std::string& Kind() const { return kind_; }

  // Wrap returns the same error with "context: " before its message; code and kind stay.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  int64_t code_ = 0;
  std::string kind_ = std::string(kPlainKind);
};

template <class T>
using Result = std::expected<T, Error>;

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
#define RETURN_IF_ERROR(expr)                                        \
  do {                                                               \
    auto&& bm_status_ = (expr);                                      \
    if (!bm_status_.has_value()) return ::base::Err(bm_status_.error()); \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): evaluates a Result; on success moves its value into lhs (which
// may be a declaration), otherwise returns the error from the caller.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(BM_CONCAT_(bm_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)              \
  auto tmp = (expr);                                        \
  if (!tmp.has_value()) return ::base::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
