// JsonWithinLimits: a check of a JSON text's shape before it is parsed into a document.
//
//   if (!base::JsonWithinLimits(text, {.depth = 64, .values = 100000})) return base::Err("too complex");
//   nlohmann::json doc = nlohmann::json::parse(text);
//
// A parsed value costs tens of bytes and nesting costs stack in the recursive walks over a
// document, so a text from outside is checked first. The parser's own per-value callback cannot
// do this job: it rescans a container for every member it keeps, which is quadratic in the
// container's size.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

struct JsonLimits {
  int depth;      // open objects and arrays at any point
  size_t values;  // scalars, keys, objects and arrays in all
};

// JsonWithinLimits reads `text` once, building nothing, and tells whether it stays within
// `limits` up to its end or to its first syntax error (which the parser then reports).
bool JsonWithinLimits(std::string_view text, JsonLimits limits);

}  // namespace base
