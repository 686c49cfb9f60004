#include "zarn-core/base/gotext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace base {
namespace {

// Digits are written right to left into the tail of a buffer; `w` is the first used position.
struct Tail {
  // Put does not check bounds. The longest duration text, "-2562047h47m16.854775808s", needs 25
  // characters.
  char buf[40];
  int w = sizeof(buf);

  void Put(char c) { buf[--w] = c; }
  void Put(std::string_view s) {
    // Walks the text backwards so that it reads forwards in the buffer; this also keeps the two
    // bytes of the micro sign in order.
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  void PutInt(uint64_t v) {
    // The body runs at least once, so 0 is written as "0".
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // PutFrac writes the fraction of v / 10^prec without trailing zeros (and without the point
  // when it is zero) and returns the integer part.
  uint64_t PutFrac(uint64_t v, int prec) {
    // Zeros are dropped until the first non-zero digit from the right, and kept after it. For v =
    // 1500 and prec = 3, two zeros are skipped, "5" and the point are written, and 1 is returned.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  std::string Text() const { return std::string(buf + w, sizeof(buf) - w); }
};

constexpr uint64_t kSecond = 1'000'000'000;

Error InvalidDuration(std::string_view text) { return Error("time: invalid duration " + Quote(text)); }

// Returns 0 for an unknown unit; the parser must test for that before it divides by the result.
// Microseconds may be spelled with the micro sign or the Greek letter mu.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Code points that are not printable although assigned: controls, spaces other than U+0020,
// format characters, surrogates, private use and noncharacters.
bool IsPrint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x0000, 0x001f},   {0x007f, 0x00a0},    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
      {0x06dd, 0x06dd},   {0x070f, 0x070f},    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x1680, 0x1680},
      {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},
      {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f},  {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  if ((r & 0xfffe) == 0xfffe) return false;  // U+xFFFE and U+xFFFF of every plane
  // The table is sorted, so the first range that starts above r settles the answer. A new range
  // has to go in at its ordered place.
  for (const Range& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

// ShortestDigits splits the shortest round-trip form of a finite v into its significant digits
// and the decimal exponent of the first digit.
struct Decimal {
  bool negative;
  std::string digits;
  int exponent;
};

Decimal ShortestDigits(double v, int bit_size) {
  char buf[64];
  // With 32 bits the value is narrowed first, so only the digits that tell floats apart are kept:
  // 0.1f gives "1e-01" and not the longer digits of its double value.
  std::to_chars_result res =
      bit_size == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);  // "-d.ddde+XX"
  Decimal d{false, "", 0};
  if (text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  // For 1234.5 the text is "1.2345e+03", which yields digits "12345" and exponent 3.
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view exp = text.substr(e + 1);
  bool exp_negative = exp.front() == '-';
  // from_chars does not accept a plus sign, so parsing starts after the sign, which was noted
  // separately.
  std::from_chars(exp.data() + 1, exp.data() + exp.size(), d.exponent);
  if (exp_negative) d.exponent = -d.exponent;
  return d;
}

std::string FormatShortest(double v, int bit_size, int exponent_limit) {
  // NaN and infinities have no exponent part to split, so they must be handled before
  // ShortestDigits.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Decimal d = ShortestDigits(v, bit_size);
  std::string out = d.negative ? "-" : "";
  // The lower bound keeps 0.0001 in plain form, while 0.00001 becomes "1e-05".
  if (d.exponent < -4 || d.exponent >= exponent_limit) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += fmt::format("e{}{:02}", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
  } else if (d.exponent < 0) {
    out += "0.";
    // Digits "125" with exponent -3 get two zeros after the point: 0.00125.
    out.append(-d.exponent - 1, '0');
    out += d.digits;
  } else {
    size_t int_digits = d.exponent + 1;
    // Digits "12" with exponent 3 need four integer places, so two zeros are added to give 1200.
    if (d.digits.size() <= int_digits) {
      out += d.digits;
      out.append(int_digits - d.digits.size(), '0');
    } else {
      out.append(d.digits, 0, int_digits);
      out += '.';
      out.append(d.digits, int_digits);
    }
  }
  return out;
}

}  // namespace

// DecodeRune reads one UTF-8 sequence at the start of s. It returns the code point and its
// length, or length 0 when the first byte does not begin a valid, shortest-form sequence.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte without a check, so s must not be empty.
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r, min;
  // 0xc0 and 0xc1 are left out because they could only begin an overlong form of an ASCII
  // character.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, r = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, r = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    r = (r << 6) | (byte(i) & 0x3f);
  }
  // The minimum rejects longer sequences that encode a small value, such as e0 80 80 for 0.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {0, 0};
  return {r, n};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Two's complement negation in unsigned arithmetic also covers the smallest int64.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  Tail t;
  t.Put('s');
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      t.Put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      t.Put("\u00b5");
    } else {
      prec = 6;
      t.Put('m');
    }
    t.PutInt(t.PutFrac(u, prec));
  } else {
    // For 90.5 seconds this writes ".5" and leaves 90, which becomes "30", then "m" and "1":
    // "1m30.5s".
    u = t.PutFrac(u, 9);
    t.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      t.Put('m');
      t.PutInt(u % 60);
      u /= 60;
      // Minutes are already written by now, even when zero, so one hour reads "1h0m0s".
      if (u > 0) {
        t.Put('h');
        t.PutInt(u);
      }
    }
  }
  if (n < 0) t.Put('-');
  return t.Text();
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the smallest int64
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero, with or without a sign, may lack a unit; "5" is refused further down.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(InvalidDuration(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::unexpected(InvalidDuration(text));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before the multiplication keeps v * 10 plus a digit from wrapping, so the
      // comparison after it can be relied on.
      if (v > kLimit / 10) return std::unexpected(InvalidDuration(text));
      v = v * 10 + (s[i] - '0');
      if (v > kLimit) return std::unexpected(InvalidDuration(text));
    }
    bool has_int = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past the precision of uint64 are read but ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Once digits no longer fit they are skipped, but i still advances so that they are
        // consumed and the unit is found behind them.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
      }
      has_frac = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" pass, ".s" does not.
    if (!has_int && !has_frac) return std::unexpected(InvalidDuration(text));
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return std::unexpected(Error("time: missing unit in duration " + Quote(text)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return std::unexpected(Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text)));
    }
    if (v > kLimit / unit) return std::unexpected(InvalidDuration(text));
    v *= unit;
    // For "1.5h", frac is 5 and scale is 10, so half of 3600 seconds is added to the whole hour.
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(InvalidDuration(text));
    }
    total += v;
    if (total > kLimit) return std::unexpected(InvalidDuration(text));
  }
  // Negating as unsigned lets a total of exactly 2^63 become the smallest int64, which has no
  // positive counterpart; the check below refuses that total without a minus sign.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return std::unexpected(InvalidDuration(text));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = DecodeRune(text);
    if (width == 0) {  // invalid UTF-8: escape the byte alone
      unsigned char b = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      text.remove_prefix(1);
      continue;
    }
    std::string_view bytes = text.substr(0, width);
    text.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += bytes;
      continue;
    }
    // Each continue here goes on with the while loop, so a character with a short escape never
    // reaches the numeric form below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    int digits;
    if (r < ' ' || r == 0x7f) {
      out += "\\x";
      digits = 2;
    } else if (r < 0x10000) {
      out += "\\u";
      digits = 4;
    } else {
      out += "\\U";
      digits = 8;
    }
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xf];
  }
  out += '"';
  return out;
}

// Exponent form begins at 1e+06 here, so 100000 is still written out in full.
std::string FormatFloat(double v, int bit_size) { return FormatShortest(v, bit_size, 6); }

// Numbers below 1e+21 are written without an exponent, so 1000000 stays as it is.
std::string FormatFloatV(double v, int bit_size) { return FormatShortest(v, bit_size, 21); }

}  // namespace base
