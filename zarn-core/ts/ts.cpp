/*
 * Implements period and day arithmetic on unsigned 32-bit seconds, where overflow wraps by
 * definition. Functions that take a period reject zero before using it as a divisor.
 */
#include "zarn-core/ts/ts.h"

#include <stdexcept>

#include "zarn-core/base/md5.h"

namespace ts {

namespace {

constexpr Ts kDay = 86400;

void requirePeriod(uint32_t p) {
  if (p == 0) throw std::invalid_argument("ts: period must be greater than 0");
}

}  // namespace

Ts Now() {
  return static_cast<Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::chrono::sys_seconds Time(Ts t) { return std::chrono::sys_seconds(std::chrono::seconds(t)); }

Ts Add(Ts t, Ts u) { return t + u; }
Ts Sub(Ts t, Ts u) { return t - u; }

Ts Floor(Ts t, uint32_t p) {
  requirePeriod(p);
  return t - t % p;
}

Ts Ceil(Ts t, uint32_t p) {
  requirePeriod(p);
  Ts rest = t % p;
  // For t = 61 and p = 60 the rest is 1, so 59 is added to reach 120.
  return rest == 0 ? t : t + (p - rest);
}

Ts RandomlyWithinNext(Ts t, uint32_t p, uint32_t seed) {
  requirePeriod(p);
  Ts v = t + seed;
  // Fixing the byte order makes the digest, and so the chosen second, the same on every host.
  const char bigEndian[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                             static_cast<char>(v)};
  base::Md5Digest d = base::Md5(std::string_view(bigEndian, sizeof bigEndian));
  uint32_t r = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
  return t + r % p;
}

Ts RandomlyWithin(Ts t, uint32_t p, uint32_t seed) { return RandomlyWithinNext(Floor(t, p), p, seed); }

// The shift wraps before the division rounds down to midnight: Yesterday(0) starts from 4294880896
// and gives 4294857600.
Ts Yesterday(Ts t) { return Ts(t - kDay) / kDay * kDay; }
Ts Tomorrow(Ts t) { return Ts(t + kDay) / kDay * kDay; }

}  // namespace ts
