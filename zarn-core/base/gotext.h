// Text forms shared by the agent's messages: durations ("5m0s"), double-quoted texts with
// backslash escapes, shortest round-trip floats, and the natural text of lists ("[a b]") and maps
// ("map[a:1 b:2]"). Peers and users read these texts, so they are exact to the byte.
//
//   FormatDuration(std::chrono::seconds(300))  // "5m0s"
//   ParseDuration("1h30m")                      // 5400s
//   Quote("a\"b\n")                             // "\"a\\\"b\\n\""
//   FormatFloat(1e6)                            // "1e+06"
//   FormatFloatV(1e6)                           // "1000000"
//   FormatList(std::vector<std::string>{"a", "b"})  // "[a b]"
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zarn-core/base/result.h"

namespace base {

// FormatDuration: hours, minutes and seconds ("1h0m0s", "5m0s", "1.5s") from one second up;
// below it a single unit with a fraction ("300ms", "1.5µs", "10ns"); zero is "0s"; negative
// values start with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// ParseDuration reads a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit "ns", "us", "µs", "ms", "s", "m" or "h" ("300ms", "-1.5h", "1h30m"), or a
// plain "0". Malformed text or a value beyond the nanosecond range is an error naming the text,
// e.g. `time: invalid duration "abc"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// DecodeRune reads one UTF-8 sequence at the start of `s` (REQUIRES: not empty). It returns the
// code point and its length in bytes, or length 0 when the first byte does not begin a valid,
// shortest-form sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Quote returns text in double quotes. '"' and '\' are escaped with a backslash, control
// characters as \a \b \f \n \r \t \v or \xHH, bytes that are not valid UTF-8 as \xHH, and other
// non-printable code points as \uHHHH or \UHHHHHHHH; printable UTF-8 is kept as it is.
// Code points unassigned in Unicode count as printable.
std::string Quote(std::string_view text);

// FormatFloat gives the shortest decimal that reads back to the same value (at the precision of
// bit_size, 32 or 64), in exponent notation when the decimal exponent is below -4 or is 6 or
// more: "0.5", "360", "1e+06", "1.234567e+06", "1e-05". NaN and infinities are "NaN", "+Inf" and
// "-Inf".
std::string FormatFloat(double v, int bit_size = 64);

// FormatFloatV is FormatFloat with exponent notation only from a decimal exponent of 21 up:
// "1e+06" becomes "1000000", while 1e21 stays "1e+21". It is the natural text of a float.
std::string FormatFloatV(double v, int bit_size = 64);

// FormatV gives the natural text of a value: texts as they are, "true"/"false", decimal
// integers, floats by FormatFloatV, durations by FormatDuration.
template <class T>
std::string FormatV(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    return fmt::to_string(v);
  } else if constexpr (std::floating_point<T>) {
    return FormatFloatV(v, sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_convertible_v<const T&, std::chrono::nanoseconds>) {
    return FormatDuration(v);
  } else {
    return std::string(std::string_view(v));
  }
}

// FormatList gives the elements' natural texts separated by spaces in square brackets: "[a b c]".
template <class Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ' ';
    out += FormatV(item);
  }
  out += ']';
  return out;
}

// FormatMap gives "map[" + key:value pairs in key order separated by spaces + "]".
template <class K, class V, class Compare, class Alloc>
std::string FormatMap(const std::map<K, V, Compare, Alloc>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    out += FormatV(key);
    out += ':';
    out += FormatV(value);
  }
  out += ']';
  return out;
}

}  // namespace base
