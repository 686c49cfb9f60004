/*
 * Reads option text into values for the option registry. The scalar readers are free functions
 * that detail::Var in the header calls with the limits of its target type, while StringSlice and
 * StringChoose parse their own text. Each reader builds its result completely before it returns or
 * stores it, so failing text leaves the old value in place. ParseSigned handles only the sign and
 * leaves digits, prefixes and range to ParseUnsigned.
 */
#include "zarn-config/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "zarn-core/base/strings.h"

namespace config {
namespace {

// detail::Var returns the same wording for a malformed duration, so change both together.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// 99 exceeds every base in use, so the caller's d >= base test rejects non-digits and digits too
// large for the base alike.
int DigitValue(char c) {
  c = base::ToLower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

}  // namespace

base::Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::string_view piece : base::Split(text, ',')) {
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  // Checked before items is touched: "a,,b" gives {"a", "b"}, while "," or "" fails and keeps the
  // old list.
  if (pieces.empty()) return base::Err("empty list");
  items = std::move(pieces);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int> choices, std::string default_word)
    : choices_(choices.begin(), choices.end()), current_(std::move(default_word)) {
  // Checks current_ because default_word has been moved from. With Set storing only existing keys,
  // this guarantees that Int() finds its word.
  if (!choices_.contains(current_)) {
    detail::ProgrammingError("Invalid StringChoose map default option [" + current_ + "]");
  }
}

base::Status StringChoose::Set(std::string_view text) {
  auto it = choices_.find(text);
  if (it == choices_.end()) return base::Err("value not allowed");
  current_ = it->first;
  return {};
}

base::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Err(std::string(kParseError));
}

base::Result<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  std::string_view s = text;
  int base = 10;
  bool prefixed = false;  // a base prefix counts as a digit before a "_"
  // Needs a character after the prefix: a bare "0x" falls to the octal branch, where 'x' is
  // refused.
  if (s.size() >= 3 && s[0] == '0' &&
      (base::ToLower(s[1]) == 'x' || base::ToLower(s[1]) == 'o' || base::ToLower(s[1]) == 'b')) {
    base = base::ToLower(s[1]) == 'x' ? 16 : base::ToLower(s[1]) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    prefixed = true;
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
  }
  if (s.empty()) return base::Err(std::string(kParseError));
  uint64_t v = 0;
  bool after_digit = prefixed;
  bool range_error = false;
  for (char c : s) {
    if (c == '_') {
      // Catches a "_" at the start or after another "_", so "_1" and "1__2" fail while "0x_1f"
      // passes.
      if (!after_digit) return base::Err(std::string(kParseError));
      after_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return base::Err(std::string(kParseError));
    after_digit = true;
    // Tests before multiplying, so v cannot wrap unnoticed. With max 255 in base 10, v = 25
    // accepts d = 5 (250 / 10 = 25) but not d = 6 (249 / 10 = 24). max must be at least base - 1,
    // or max - d wraps.
    if (v > (max - d) / base) range_error = true;  // keep reading: bad syntax wins
    v = v * base + d;
  }
  if (!after_digit) return base::Err(std::string(kParseError));  // trailing "_"
  if (range_error) return base::Err(std::string(kRangeError));
  return v;
}

base::Result<int64_t> ParseSigned(std::string_view text, int64_t min, int64_t max) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude of min is one more than max in two's complement.
  uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  ASSIGN_OR_RETURN(uint64_t magnitude, ParseUnsigned(s, limit));
  // Negating as unsigned also covers the lowest int64_t, whose magnitude has no positive int64_t
  // form.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

base::Result<double> ParseFloat(std::string_view text, int bit_size) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars takes a "-" itself, so without this test "--1" would be read as a number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return base::Err(std::string(kParseError));
  double v = 0;
  std::from_chars_result res;
  if (bit_size == 32) {
    float f = 0;
    res = std::from_chars(s.data(), s.data() + s.size(), f, std::chars_format::general);
    v = f;
  } else {
    res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  }
  // Comes before the range test, so "1e999x" is a parse error, not a range error.
  if (res.ptr != s.data() + s.size()) return base::Err(std::string(kParseError));
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; strtod tells overflow (infinite) from underflow.
    double d = std::strtod(std::string(s).c_str(), nullptr);
    // 1e39 is finite as a double but too large for a float, hence the second test. An underflow
    // such as 1e-50 is accepted and becomes 0 as a float.
    if (std::isinf(d) || (bit_size == 32 && d > std::numeric_limits<float>::max())) {
      return base::Err(std::string(kRangeError));
    }
    v = bit_size == 32 ? static_cast<float>(d) : d;
  } else if (res.ec != std::errc()) {
    return base::Err(std::string(kParseError));
  }
  return negative ? -v : v;
}

namespace detail {

void ProgrammingError(std::string_view message) {
  std::cerr << message << std::endl;
  std::abort();
}

}  // namespace detail
}  // namespace config
