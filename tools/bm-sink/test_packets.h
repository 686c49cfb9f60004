// Byte-exact binary packets shared by the sink's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/bm-sink/decoder.h"

namespace sink {

using Bytes = std::vector<uint8_t>;

// Host 42, second 1700000000, three records: a.b g 1.5, q t 1500, x c -2.
inline const Bytes kPacketA = {
    0x00, 0x33,                                      // length 51
    0x00, 0x03,                                      // 3 records
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2a,  // host 42
    0x65, 0x53, 0xf1, 0x00,                          // 1700000000
    0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'g',  3,    'a',  '.',  'b',  0x40, 0x97, 0x70, 0x00, 0x00,
    0x00, 0x00, 0x00, 't',  1,    'q',  0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'c',  1,    'x',
};
inline const std::vector<Observation> kObservationsA = {
    {42, 1700000000, "a.b", 'g', 1.5},
    {42, 1700000000, "q", 't', 1500},
    {42, 1700000000, "x", 'c', -2},
};

// Host 2^64-1, second 2^32-1, one record: z d 0.
inline const Bytes kPacketB = {
    0x00, 0x1b, 0x00, 0x01,                          // length 27, 1 record
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // largest host
    0xff, 0xff, 0xff, 0xff,                          // last second of the 32-bit range
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'd', 1, 'z',
};
inline const Observation kObservationB = {UINT64_MAX, UINT32_MAX, "z", 'd', 0};

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With gives bytes with the byte at `at` replaced by value.
inline Bytes With(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

}  // namespace sink
