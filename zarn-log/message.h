// How a log call's operands become message text, and where the call was made.
//
// Every logging operation comes in three forms:
//   plain:     Print("rows: ", n, m)      operands concatenated, with a space between two
//                                         operands when neither is text -> "rows: 3 4"
//   formatted: Printf("rows: {}", n)      a {fmt} format string checked at compile time
//   line:      Println("rows:", n)        operands separated by spaces, newline at the end
//
// The first parameter of each form (an `Operand` or a `FormatString`) records the caller's
// source position through a defaulted std::source_location, so the variadic operations need no
// macro. Rendering is deferred behind a `Message` so that a suppressed line formats nothing.
#pragma once

#include <concepts>
#include <source_location>
#include <string_view>
#include <type_traits>

#include "zarn-core/base/format.h"

namespace logging {

using Buffer = fmt::memory_buffer;

namespace detail {

template <class T>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<std::decay_t<T>>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>, char>;

}  // namespace detail

// IsText is true for the operand types that count as text in the plain form: strings, string
// views, character arrays and pointers, and single characters.
template <class T>
inline constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> || detail::kIsCharPointer<T> || std::is_same_v<T, char>;

// AppendOperand appends one operand in its natural text form. A null character pointer prints
// as "(null)" instead of faulting.
template <class T>
void AppendOperand(Buffer& out, const T& value) {
  if constexpr (detail::kIsCharPointer<T>) {
    if constexpr (std::is_array_v<T>) {
      out.append(std::string_view(value));
    } else {
      out.append(value == nullptr ? std::string_view("(null)") : std::string_view(value));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view text(value);
    out.append(text);
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(value);
  } else {
    fmt::format_to(fmt::appender(out), "{}", value);
  }
}

// Operand is the first operand of a plain or line form, type-erased so that the caller's
// position can be captured by a default argument. It refers to the caller's value and must not
// outlive the call.
class Operand {
 public:
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Operand>)
      Operand(const T& value, std::source_location where = std::source_location::current())
      : value_(&value), append_(&AppendErased<T>), is_text_(IsText<T>), where_(where) {}

  void AppendTo(Buffer& out) const { append_(out, value_); }
  bool IsTextOperand() const { return is_text_; }
  std::source_location Where() const { return where_; }

 private:
  template <class T>
  static void AppendErased(Buffer& out, const void* value) {
    AppendOperand(out, *static_cast<const T*>(value));
  }

  const void* value_;
  void (*append_)(Buffer&, const void*);
  bool is_text_;
  std::source_location where_;
};

// FormatAt is a compile-time-checked {fmt} format string plus the caller's position.
template <class... Args>
class FormatAt {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& format, std::source_location where = std::source_location::current())
      : format_(format), where_(where) {}

  fmt::string_view Text() const { return fmt::string_view(format_); }
  std::source_location Where() const { return where_; }

 private:
  fmt::format_string<Args...> format_;
  std::source_location where_;
};

// FormatString<Args...> is the parameter type of the formatted forms; Args are deduced from the
// arguments only.
template <class... Args>
using FormatString = FormatAt<std::type_identity_t<Args>...>;

// Message renders a line's text on demand. It refers to the caller's operands and lives only
// for the duration of one logging call.
struct Message {
  void (*render)(Buffer&, const void*);
  const void* context;
};

// MakeMessage wraps a callable `void(Buffer&)`; the callable must outlive the message.
template <class F>
Message MakeMessage(const F& render) {
  return Message{[](Buffer& out, const void* f) { (*static_cast<const F*>(f))(out); }, &render};
}

// RenderTo appends the message's text. A formatting failure never escapes: the text then ends
// with a note of the failure.
void RenderTo(Buffer& out, Message message);

// AppendFormatted appends `format` applied to `args`; the format was checked against the
// argument types at compile time by FormatAt.
template <class... Args>
void AppendFormatted(Buffer& out, fmt::string_view format, const Args&... args) {
  fmt::vformat_to(fmt::appender(out), format, fmt::make_format_args(args...));
}

template <class... Rest>
void AppendPlain(Buffer& out, const Operand& first, const Rest&... rest) {
  first.AppendTo(out);
  bool previous_is_text = first.IsTextOperand();
  [[maybe_unused]] auto append = [&]<class T>(const T& value) {
    if (!previous_is_text && !IsText<T>) out.push_back(' ');
    AppendOperand(out, value);
    previous_is_text = IsText<T>;
  };
  (append(rest), ...);
}

template <class... Rest>
void AppendLine(Buffer& out, const Operand& first, const Rest&... rest) {
  first.AppendTo(out);
  ((out.push_back(' '), AppendOperand(out, rest)), ...);
  out.push_back('\n');
}

}  // namespace logging
