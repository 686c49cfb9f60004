// CRC-64 with the ECMA-182 polynomial in its reflected form (0xc96c5795d7870f42), an all-ones
// initial value and a final inversion: the parameters known as CRC-64/XZ. Sketches key byte
// strings and connection ids by it; never for security.
//
//   uint64_t key = base::Crc64("db=orders");
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// Crc64 returns the checksum of `data`. Thread-safe.
uint64_t Crc64(std::string_view data);

}  // namespace base
