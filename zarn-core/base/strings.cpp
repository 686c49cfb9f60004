/*
 * Trims, splits and lower-cases byte strings; only ToLower allocates new text, the others return
 * views.
 */
#include "zarn-core/base/strings.h"

namespace base {

std::string_view Trim(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // A kept byte exists here, so this search cannot fail: "``db``" with "`" gives first 2, last 3,
  // length 2.
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string_view TrimSpace(std::string_view text) { return Trim(text, " \t\n\v\f\r"); }

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    // Must come before remove_prefix: npos + 1 wraps to 0 and the loop would never end.
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

}  // namespace base
