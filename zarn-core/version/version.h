// Version is a server or agent version of three decimal parts, each 0..9999, compared
// numerically part by part.
//
//   ASSIGN_OR_RETURN(version::Version v, version::NewGeneric("8.0.34-log"));   // "8.0.34"
//   if (v.LessThan(*version::New("8.0.13"))) ...
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "zarn-core/base/result.h"

namespace version {

// Version holds three parts; it prints them as plain decimals ("05.6.3" reads as "5.6.3").
// A default Version is "0.0.0". A value type; thread-compatible.
class Version {
 public:
  static constexpr int kDefaultWidth = 4;

  Version() = default;

  // Set reads `text` strictly, as New does, and keeps it only when it is valid. This is how a
  // Version takes its value as an option.
  base::Status Set(std::string_view text);

  std::string String() const;

  // Padded zero-pads each part to `width` digits (kDefaultWidth when below 1):
  // "5.7.31" -> "0005.0007.0031".
  std::string Padded(int width = kDefaultWidth) const;

  // Compare gives -1, 0 or 1 as this version is below, equal to or above `other`.
  int Compare(const Version& other) const;
  bool LessThan(const Version& other) const { return Compare(other) < 0; }
  bool GreaterThan(const Version& other) const { return Compare(other) > 0; }
  bool EqualTo(const Version& other) const { return Compare(other) == 0; }

  friend bool operator==(const Version& a, const Version& b) { return a.EqualTo(b); }

 private:
  explicit Version(std::array<int, 3> parts) : parts_(parts) {}
  friend base::Result<Version> New(std::string_view text);
  friend base::Result<Version> NewGeneric(std::string_view text);

  std::array<int, 3> parts_ = {0, 0, 0};
};

// New reads exactly three dot-separated decimal parts, each 0..9999; anything else is the error
// "invalid version string '<text>'".
base::Result<Version> New(std::string_view text);

// NewGeneric reads a version from the start of a server's version text: it cuts the text at the
// first character that is neither a digit nor '.', and reads up to three parts (more are
// ignored, missing ones are 0). "10.3.27-MariaDB" -> "10.3.27", "8.0" -> "8.0.0".
base::Result<Version> NewGeneric(std::string_view text);

}  // namespace version
