// MD5 message digest (RFC 1321), used for stable identifiers such as query IDs and the
// spreading of periodic work; never for security.
//
// Kept free of the Result/expected headers so that tools built with older compilers can use it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

using Md5Digest = std::array<uint8_t, 16>;

// Md5 returns the 16-byte MD5 digest of data. Thread-safe.
Md5Digest Md5(std::string_view data);

}  // namespace base
