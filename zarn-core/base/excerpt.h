// Excerpt: the piece of a text from outside (a service's answer, a peer's message) that may go
// into an error or onto a log line. A peer decides how long its texts are; the log does not.
//
//   return base::Err("unexpected answer: " + base::Excerpt(body));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length of an excerpt unless the caller asks for another.
inline constexpr size_t kExcerptLimit = 200;

// Excerpt is the first `limit` bytes of `text`, every byte outside 32..126 shown as ".".
inline std::string Excerpt(std::string_view text, size_t limit = kExcerptLimit) {
  std::string out(text.substr(0, limit));
  for (char& c : out) {
    if (c < 32 || c > 126) c = '.';
  }
  return out;
}

}  // namespace base
