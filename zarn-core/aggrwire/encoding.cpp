/*
 * Turns observations into a packed binary packet or a line of text. The binary encoder skips over
 * the header space, appends records until one cannot be carried or does not fit, and fills in the
 * header last, once count and length are known. A caller with a longer list passes the remainder
 * again; a count of 0 means that repeating the same call makes no progress.
 */
#include "zarn-core/aggrwire/encoding.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace aggrwire {
namespace {

// Stores the low byte last and returns the position after the field, so calls can be chained: 39
// in two bytes becomes 00 27.
inline uint8_t* putBigEndian(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return p + bytes;
}

bool knownType(uint8_t type) { return type == 'g' || type == 'd' || type == 'c' || type == 't'; }

// appendPlainFloat writes v with the fewest digits that read back to v, never in exponent
// form; NaN and infinities are spelled "NaN", "+Inf" and "-Inf".
void appendPlainFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char digits[400];  // the widest fixed form, -DBL_MAX, is 310 characters
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v, std::chars_format::fixed);
  out.append(digits, end);
}

}  // namespace

bool Encodable(const telemetry::Observation& observation) {
  return observation.Name.size() <= kMaxNameLength && knownType(static_cast<uint8_t>(observation.Type));
}

Packet encodeObservationsBinbuf(std::span<const telemetry::Observation> observations, std::span<uint8_t> buf) {
  const size_t capacity = std::min<size_t>(buf.size(), 0xFFFF);
  if (observations.empty() || capacity < kHeaderSize) return {};
  uint8_t* const begin = buf.data();
  uint8_t* p = begin + kHeaderSize;
  size_t count = 0;
  for (const auto& o : observations) {
    const size_t length = o.Name.size();
    // The 10 is 8 value bytes, the type and the name length. With 64 bytes, a 38-byte name just
    // fits: 16 + 10 + 38. Encodable also ensures that the length fits its single byte.
    if (!Encodable(o) || static_cast<size_t>(p - begin) + 10 + length > capacity) break;
    p = putBigEndian(p, std::bit_cast<uint64_t>(o.Value), 8);
    *p++ = static_cast<uint8_t>(o.Type);
    *p++ = static_cast<uint8_t>(length);
    std::memcpy(p, o.Name.data(), length);
    p += length;
    ++count;
  }
  // Bytes are stored only after a record passes the check, so buf is still untouched here.
  if (count == 0) return {};
  const size_t total = static_cast<size_t>(p - begin);
  uint8_t* h = putBigEndian(begin, total, 2);
  h = putBigEndian(h, count, 2);
  h = putBigEndian(h, observations.front().Host, 8);
  putBigEndian(h, observations.front().Timestamp, 4);
  return {count, total};
}

void encodeObservation(const telemetry::Observation& observation, std::string& out) {
  if (observation.Host != 0) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), observation.Host);
    out.append(digits, end);
    out += ' ';
  }
  out += observation.Name;
  out += ' ';
  if (observation.Type == 't') {
    appendPlainFloat(out, observation.Value / 1000);
    out += "us";
  } else {
    appendPlainFloat(out, observation.Value);
  }
  out += ' ';
  out += static_cast<char>(observation.Type);
}

}  // namespace aggrwire
