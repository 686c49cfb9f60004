/*
 * Checks the digest function against known digests, compared as lower-case hex.
 */
#include "zarn-core/base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Writes two digits for a byte, high half first: 0xd4 gives 'd' from 0xd4 >> 4 and '4' from 0xd4 &
// 0xf.
std::string hex(const Md5Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

TEST(Md5Test, KnownDigests) {
  struct Case {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string_view("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // length, not NUL, ends input
  };
  for (const auto& c : cases) EXPECT_EQ(hex(Md5(c.input)), c.want) << c.input;
}

}  // namespace
}  // namespace base
