// Option values: the interface every option's value object implements, the value kinds of the
// registry (bound variables, StringSlice, StringChoose, Version) and the text syntax they read.
//
//   config::StringSlice tags;                    // "a,b" -> {"a", "b"}
//   config::StringChoose mode({{"fast", 1}, {"safe", 2}}, "safe");
//   cfg.Add(&tags, "tags", "Tags to attach");
//   cfg.Add(&mode, "mode", "Speed or safety");
//
// Value objects are not thread-safe: they are set during start-up and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/result.h"

namespace config {

// Value is an option's value object.
class Value {
 public:
  virtual ~Value() = default;

  // Set replaces the value with the one read from text. On error the value is unchanged.
  virtual base::Status Set(std::string_view text) = 0;

  // String gives the value's text form; Set(String()) leaves the value as it is.
  virtual std::string String() const = 0;

  // IsBoolFlag tells whether the option may stand alone on the command line, meaning "true".
  virtual bool IsBoolFlag() const { return false; }
};

// StringSlice is an ordered list of texts, written as the texts joined by ",".
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items(items) {}

  // Set splits text at every "," and keeps the non-empty pieces (spaces included); they replace
  // the list. A text with no such piece fails with "empty list".
  base::Status Set(std::string_view text) override;
  std::string String() const override;

  std::vector<std::string> items;
};

// StringChoose holds one word of a fixed set, each word standing for an integer.
class StringChoose : public Value {
 public:
  // REQUIRES: default_word is a key of choices; otherwise the program stops with
  // "Invalid StringChoose map default option [<word>]".
  StringChoose(std::map<std::string, int> choices, std::string default_word);

  // Set fails with "value not allowed" for a word that is not a key.
  base::Status Set(std::string_view text) override;
  std::string String() const override { return current_; }

  // Int gives the current word's integer.
  int Int() const { return choices_.at(current_); }
  // Is tells whether the current word is text.
  bool Is(std::string_view text) const { return current_ == text; }

 private:
  std::map<std::string, int, std::less<>> choices_;
  std::string current_;
};

// Version is a version text, read and written as it is.
class Version : public Value {
 public:
  Version() = default;
  explicit Version(std::string text) : text(std::move(text)) {}

  base::Status Set(std::string_view t) override {
    text = t;
    return {};
  }
  std::string String() const override { return text; }

  std::string text;
};

// Readers of the scalar kinds. They fail with "parse error" for malformed text and with
// "value out of range" for a number the target type cannot hold.
//
// ParseBool accepts 1 t T TRUE true True 0 f F FALSE false False.
base::Result<bool> ParseBool(std::string_view text);
// ParseSigned and ParseUnsigned accept decimal, 0x/0X hexadecimal, 0o/0O or leading-0 octal
// and 0b/0B binary, with "_" between digits; ParseSigned also takes a leading sign.
base::Result<int64_t> ParseSigned(std::string_view text, int64_t min, int64_t max);
base::Result<uint64_t> ParseUnsigned(std::string_view text, uint64_t max);
// ParseFloat accepts an optionally signed decimal or exponent notation ("1.5", "-2e+06"),
// "Inf", "Infinity" and "NaN" in any case. bit_size 32 checks the range of a float.
base::Result<double> ParseFloat(std::string_view text, int bit_size);

// AtLeast is the smallest value an option bound to a number or a duration accepts; it is declared
// with the option, and a smaller value is refused by every source:
//
//   cfg.Add(&interval, "interval", "Seconds between reads", config::AtLeast{1});
template <class T>
struct AtLeast {
  T value;
};
// Spelled out for compilers without deduction for aggregates.
template <class T>
AtLeast(T) -> AtLeast<T>;

namespace detail {

// ProgrammingError writes message to standard error and aborts: the option set is wrong.
[[noreturn]] void ProgrammingError(std::string_view message);

// SupportedScalar is true for the variable types an option can be bound to directly.
template <class T>
inline constexpr bool kSupportedScalar =
    std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_enum_v<T> || std::is_same_v<T, double> ||
    std::is_same_v<T, float> || std::is_same_v<T, std::string> || std::is_same_v<T, std::chrono::nanoseconds>;

// Var is the value object of an option bound to a variable of a scalar type; an enumeration is
// read and written as its underlying integer.
template <class T>
class Var : public Value {
 public:
  explicit Var(T* var) : var_(var) {}
  // A value below `minimum` fails with "below the minimum <minimum>".
  Var(T* var, T minimum) : var_(var), minimum_(minimum) {}

  base::Status Set(std::string_view text) override {
    T parsed = *var_;
    RETURN_IF_ERROR(Var(&parsed).read(text));
    if (minimum_ && parsed < *minimum_) {
      T minimum = *minimum_;
      return base::Err("below the minimum " + Var(&minimum).String());
    }
    *var_ = parsed;
    return {};
  }

  std::string String() const override {
    if constexpr (std::is_same_v<T, bool>) {
      return *var_ ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
      return fmt::to_string(static_cast<std::underlying_type_t<T>>(*var_));
    } else if constexpr (std::is_integral_v<T>) {
      return fmt::to_string(*var_);
    } else if constexpr (std::is_floating_point_v<T>) {
      return base::FormatFloat(*var_, sizeof(T) == 4 ? 32 : 64);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return base::FormatDuration(*var_);
    } else {
      return *var_;
    }
  }

  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

 private:
  // read stores the value of text in *var_, which is left alone on error.
  base::Status read(std::string_view text) {
    if constexpr (std::is_same_v<T, bool>) {
      ASSIGN_OR_RETURN(*var_, ParseBool(text));
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw;
      RETURN_IF_ERROR(Var<std::underlying_type_t<T>>(&raw).Set(text));
      *var_ = static_cast<T>(raw);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      ASSIGN_OR_RETURN(int64_t v, ParseSigned(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
      *var_ = static_cast<T>(v);
    } else if constexpr (std::is_integral_v<T>) {
      ASSIGN_OR_RETURN(uint64_t v, ParseUnsigned(text, std::numeric_limits<T>::max()));
      *var_ = static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      ASSIGN_OR_RETURN(double v, ParseFloat(text, sizeof(T) == 4 ? 32 : 64));
      *var_ = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      base::Result<std::chrono::nanoseconds> d = base::ParseDuration(text);
      if (!d) return base::Err("parse error");
      *var_ = *d;
    } else {
      *var_ = std::string(text);
    }
    return {};
  }

  T* var_;
  std::optional<T> minimum_;
};

}  // namespace detail
}  // namespace config
