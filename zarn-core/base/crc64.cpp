/*
 * Computes a 64-bit checksum one byte at a time from a table built at compile time.
 */
#include "zarn-core/base/crc64.h"

#include <array>

namespace base {
namespace {

constexpr uint64_t kPolynomial = 0xc96c5795d7870f42;

constexpr std::array<uint64_t, 256> makeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t crc = i;
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kTable = makeTable();

}  // namespace

uint64_t Crc64(std::string_view data) {
  uint64_t crc = ~uint64_t{0};
  // One lookup replaces eight single-bit steps; the low byte selects the entry because the
  // register shifts right.
  for (unsigned char c : data) crc = kTable[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace base
