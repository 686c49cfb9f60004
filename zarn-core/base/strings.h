// Byte-string helpers that every package needs: trimming, splitting at a separator and ASCII
// lower-casing. They read bytes, not characters, and never consult the locale, so a byte
// above 0x7f is always left as it is.
//
//   Trim("`db`", "`")           // "db"
//   TrimSpace(" a b\r\n")       // "a b"
//   Split("a,,b", ',')          // {"a", "", "b"}
//   ToLower("Off")              // "off"
//
// All functions are pure and thread-safe; the views they return point into their argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Trim returns text without the leading and trailing bytes that occur in `chars`.
std::string_view Trim(std::string_view text, std::string_view chars);

// TrimSpace returns text without its leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view text);

// Split returns the fields of text between the separators: n separators give n + 1 fields, so
// empty fields are kept (at either end and between repeated separators) and an empty text is
// one empty field. Callers that want no empty fields drop them.
std::vector<std::string_view> Split(std::string_view text, char separator);

// ToLower returns c in lower case when it is an ASCII letter A-Z, else c itself.
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ToLower returns text with the ASCII letters A-Z in lower case; other bytes stay as they are.
std::string ToLower(std::string_view text);

}  // namespace base
