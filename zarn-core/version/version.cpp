/*
 * Parses, prints and compares three-part versions. Both parsers walk the text dot by dot and pass
 * each piece to one digit reader, which enforces the range. They differ in what they accept around
 * the parts: one demands the exact shape, the other cuts a suffix and fills in missing parts.
 */
#include "zarn-core/version/version.h"

#include <fmt/format.h>

#include <optional>

namespace version {
namespace {

constexpr int kMaxPart = 9999;

// readPart reads one part: one or more decimal digits worth at most kMaxPart.
std::optional<int> readPart(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after every digit keeps value at 99999 or less, so a long run of digits cannot
    // overflow int.
    if (value > kMaxPart) return std::nullopt;
  }
  return value;
}

base::Error invalid(std::string_view text) { return base::Error(fmt::format("invalid version string '{}'", text)); }

}  // namespace

base::Result<Version> New(std::string_view text) {
  std::array<int, 3> parts{};
  std::string_view rest = text;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = rest.find('.');
    bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return base::Err(invalid(text));
    std::optional<int> part = readPart(rest.substr(0, dot));
    if (!part) return base::Err(invalid(text));
    parts[i] = *part;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return Version(parts);
}

base::Result<Version> NewGeneric(std::string_view text) {
  std::string_view cut = text.substr(0, text.find_first_not_of("0123456789."));
  std::array<int, 3> parts{};
  std::string_view rest = cut;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = rest.find('.');
    std::optional<int> part = readPart(rest.substr(0, dot));
    // A dot with nothing after it among the first three parts is an error, not a missing part:
    // "8.0." fails where "8.0" gives 8.0.0.
    if (!part) return base::Err(invalid(cut));
    parts[i] = *part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return Version(parts);
}

base::Status Version::Set(std::string_view text) {
  // A parse error returns before the assignment, so the old value stays.
  ASSIGN_OR_RETURN(*this, New(text));
  return {};
}

std::string Version::String() const { return fmt::format("{}.{}.{}", parts_[0], parts_[1], parts_[2]); }

std::string Version::Padded(int width) const {
  if (width < 1) width = kDefaultWidth;
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", parts_[0], width, parts_[1], width, parts_[2], width);
}

// Arrays compare from the first part on, and the difference of the two bools gives 1, 0 or -1.
int Version::Compare(const Version& other) const { return (parts_ > other.parts_) - (parts_ < other.parts_); }

}  // namespace version
