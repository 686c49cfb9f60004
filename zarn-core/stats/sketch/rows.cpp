/*
 * Finds row sizes by trial division, walking upward from the start until kRows primes are
 * collected.
 */
#include "zarn-core/stats/sketch/rows.h"

namespace sketch {
namespace {

bool isPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; d++) {
    if (n % d == 0) return false;
  }
  return true;
}

}  // namespace

base::Result<Moduli> GetPrimesFrom(uint64_t start) {
  Moduli primes{};
  uint64_t n = start;
  for (int found = 0; found < kRows; n++) {
    // Tested first, so a huge start fails at once and the cast below cannot truncate.
    if (n > kMaxPrime) return base::Err("NewSketch unsupported size");
    if (isPrime(n)) primes[found++] = static_cast<uint32_t>(n);
  }
  return primes;
}

}  // namespace sketch
