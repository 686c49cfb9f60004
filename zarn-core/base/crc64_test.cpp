#include "zarn-core/base/crc64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Crc64Test, KnownChecksums) {
  struct Case {
    std::string_view input;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {"123456789", 0x995dc9bbdf1939fa},  // the parameter set's published check value
      {"a", 0x330284772e652b05},
      {std::string_view("\0\0\0\0\0\0\0\0", 8), 0xb66a73654282cac0},  // zeros still move the register
  };
  for (const auto& c : cases) EXPECT_EQ(Crc64(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace base
